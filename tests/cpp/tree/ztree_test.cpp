/*
 * Checks a linked tree container holding strings by building small forests from name and parent
 * pairs, changing them, and comparing the result with expected text. Forest builds the tree and
 * keeps a position per name, so a test can address nodes without searching. Results are read back
 * in two ways: walk turns an iterator range into a list of names, and shape prints the nesting
 * while checking the links between nodes. Many tests run several edits on one tree, so each
 * expected string depends on the edits before it.
 */
#include "img/tree/ztree.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Tree = ZTree<std::string>;
using Pos = Tree::iterator_base;

// A forest from "name:parent" items (parent empty for roots), in order; positions by name.
struct Forest
{
  Tree tree;
  // The map does not follow edits to the tree: a node added later must be entered by hand, and the
  // entry of an erased node stays behind and must not be used again. A copied Forest would still
  // hold positions in the original tree's nodes.
  std::map<std::string, Pos> at;

  // A parent must be listed before its children, because at.at throws for a name not yet entered.
  // Names must be unique, or the later node takes over the entry.
  explicit Forest(const std::vector<std::pair<std::string, std::string>>& nodes)
  {
    for (const auto& [name, parent] : nodes)
      at[name] = parent.empty() ? tree.appendRoot(name) : tree.appendChild(at.at(parent), name);
  }
  // Uses at() rather than the map's own operator[], so a mistyped name throws instead of yielding
  // a default position.
  Pos operator[](const std::string& name) const { return at.at(name); }
};

// R1(a(d), b), R2(c)
Forest example()
{
  return Forest({{"R1", ""}, {"a", "R1"}, {"d", "a"}, {"b", "R1"}, {"R2", ""}, {"c", "R2"}});
}

template <class It>
std::vector<std::string> walk(It first, It last)
{
  std::vector<std::string> names;
  for (; first != last; ++first)
    names.push_back(*first);
  return names;
}

std::vector<std::string> preOrder(const Tree& t)
{
  return walk(t.begin(), t.end());
}
std::vector<std::string> breadthFirst(const Tree& t)
{
  return walk(t.beginBreadthFirst(), t.endBreadthFirst());
}

// The structure as "name(children...)" per root.
std::string shape(const Tree& t)
{
  std::string s;
  // Held in a std::function captured by reference so that the lambda can call itself for each
  // child.
  std::function<void(Tree::Node*)> put = [&](Tree::Node* n) {
    s += n->data;
    if (n->firstChild) {
      s += "(";
      for (Tree::Node* c = n->firstChild; c; c = c->nextSibling) {
        EXPECT_EQ(c->parent, n);
        // Checks the backward link from the right: with children a and b, b's prevSibling must be
        // a, and b, having no next sibling, must be the parent's lastChild.
        EXPECT_EQ(c->nextSibling ? c->nextSibling->prevSibling : n->lastChild, c);
        put(c);
        if (c->nextSibling)
          s += " ";
      }
      s += ")";
    }
  };
  for (auto r = t.beginRoots(); r != t.endRoots(); ++r) {
    if (!s.empty())
      s += " ";
    put(r.node);
  }
  return s;
}

struct WalkCase
{
  const char* name;
  std::vector<std::pair<std::string, std::string>> nodes;
  std::vector<std::string> pre;
  std::vector<std::string> breadth;
};

TEST(ZTree, WalksOfForests)
{
  // In "leafless middle", y has no children, so the walk must pass over it to get from x1 to z1 on
  // the third level. The second root q belongs to the first level and so comes before x.
  const std::vector<WalkCase> cases = {
    {"empty", {}, {}, {}},
    {"one node", {{"A", ""}}, {"A"}, {"A"}},
    {"example",
     {{"R1", ""}, {"a", "R1"}, {"d", "a"}, {"b", "R1"}, {"R2", ""}, {"c", "R2"}},
     {"R1", "a", "d", "b", "R2", "c"},
     {"R1", "R2", "a", "b", "c", "d"}},
    {"chain", {{"A", ""}, {"B", "A"}, {"C", "B"}}, {"A", "B", "C"}, {"A", "B", "C"}},
    {"leafless middle",
     {{"R", ""}, {"x", "R"}, {"y", "R"}, {"z", "R"}, {"x1", "x"}, {"z1", "z"}, {"z2", "z"}, {"q", ""}, {"z11", "z1"}},
     {"R", "x", "x1", "y", "z", "z1", "z11", "z2", "q"},
     {"R", "q", "x", "y", "z", "x1", "z1", "z2", "z11"}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Forest f(c.nodes);
    EXPECT_EQ(preOrder(f.tree), c.pre);
    EXPECT_EQ(breadthFirst(f.tree), c.breadth);
    EXPECT_EQ(breadthFirst(f.tree), c.breadth);  // a second walk over its own level links
    EXPECT_EQ(f.tree.size(), c.pre.size());
  }
}

TEST(ZTree, SubtreeSiblingAncestorAndPostOrderWalks)
{
  Forest f = example();
  const Tree& t = f.tree;
  EXPECT_THAT(walk(t.begin(f["R1"]), t.end(f["R1"])), ElementsAre("R1", "a", "d", "b"));
  EXPECT_THAT(walk(t.begin(f["d"]), t.end(f["d"])), ElementsAre("d"));
  // The post-order range leaves out the node it is given, so R1 is missing here and the leaf b
  // below gives an empty walk.
  EXPECT_THAT(walk(t.beginPost(f["R1"]), t.endPost(f["R1"])), ElementsAre("d", "a", "b"));
  EXPECT_THAT(walk(t.beginPost(f["b"]), t.endPost(f["b"])), ElementsAre());
  EXPECT_THAT(walk(t.beginRoots(), t.endRoots()), ElementsAre("R1", "R2"));
  EXPECT_THAT(walk(Tree::beginChildren(f["R1"]), Tree::endChildren(f["R1"])), ElementsAre("a", "b"));
  // The ancestor walk starts at the node itself, and a default-constructed iterator marks its end.
  EXPECT_THAT(walk(t.beginAncestor(f["d"]), Tree::ancestor_iterator()), ElementsAre("d", "a", "R1"));
  EXPECT_THAT(walk(Tree::beginBreadthFirst(f["R1"]), Tree::endBreadthFirst(f["R1"])), ElementsAre("R1", "a", "b", "d"));
  EXPECT_EQ(t.numRoots(), 2u);
  // The possible descendant comes first and the ancestor second; a node counts as its own
  // ancestor.
  EXPECT_TRUE(t.isAncestor(f["d"], f["R1"]));
  EXPECT_TRUE(t.isAncestor(f["d"], f["d"]));
  EXPECT_FALSE(t.isAncestor(f["R1"], f["d"]));
}

TEST(ZTree, BreadthFirstBegunMidLevelAndAfterEdits)
{
  Forest f = example();
  Tree& t = f.tree;
  EXPECT_THAT(walk(Tree::breadth_first_iterator(f["R2"].node), t.endBreadthFirst()),
              ElementsAre("R2", "a", "b", "c", "d"));
  // Starting at b skips a, but the next level is still walked from its left end, so a's child d is
  // reached.
  EXPECT_THAT(walk(Tree::breadth_first_iterator(f["b"].node), t.endBreadthFirst()), ElementsAre("b", "c", "d"));
  EXPECT_THAT(walk(Tree::breadth_first_iterator(f["d"].node), t.endBreadthFirst()), ElementsAre("d"));
  // Stale level links after changes are repaired by the next walk.
  t.moveChild(f["c"], f["a"]);
  f.at["e"] = t.appendChild(f["b"], "e");
  EXPECT_EQ(shape(t), "R1(b(e)) R2(c(a(d)))");
  EXPECT_THAT(breadthFirst(t), ElementsAre("R1", "R2", "b", "c", "e", "a", "d"));
  t.erase(f["c"]);
  // Erasing c lifts a and d by one level, so a now comes before e.
  EXPECT_THAT(breadthFirst(t), ElementsAre("R1", "R2", "b", "a", "e", "d"));
  t.erase(f["b"]);
  EXPECT_THAT(walk(Tree::breadth_first_iterator(f["e"].node), t.endBreadthFirst()), ElementsAre("e", "a", "d"));
}

TEST(ZTree, ChangesKeepTheLinks)
{
  Forest f = example();
  Tree& t = f.tree;
  t.moveChild(f["R1"], f["a"]);  // already a child of R1: stays first
  EXPECT_EQ(shape(t), "R1(a(d) b) R2(c)");
  t.moveChild(f["c"], f["a"]);
  EXPECT_EQ(shape(t), "R1(b) R2(c(a(d)))");
  t.moveChild(f["b"], f["R2"]);  // a root moves below another tree's node
  EXPECT_EQ(shape(t), "R1(b(R2(c(a(d)))))");
  t.erase(f["R1"]);  // a root with children: they take its place
  EXPECT_EQ(shape(t), "b(R2(c(a(d))))");
  t.erase(f["c"]);
  EXPECT_EQ(shape(t), "b(R2(a(d)))");
  // Unlike erase, which removes one node and lifts its children, this drops the whole subtree
  // below R2, both a and d.
  t.eraseChildren(f["R2"]);
  EXPECT_EQ(shape(t), "b(R2)");
  EXPECT_EQ(t.size(), 2u);
  t.clear();
  EXPECT_EQ(shape(t), "");
  EXPECT_EQ(t.size(), 0u);

  Forest g({{"A", ""}, {"x", "A"}, {"B", "A"}, {"y", "B"}, {"C", "B"}, {"c1", "C"}, {"Z", ""}});
  g.tree.reroot(g["A"]);  // a root: nothing changes
  // The path A, B, C is reversed: each former parent becomes the last child of the node below it.
  // B therefore follows c1, A follows y, and C takes A's place before Z.
  g.tree.reroot(g["C"]);
  EXPECT_EQ(shape(g.tree), "C(c1 B(y A(x))) Z");
}

TEST(ZTree, CopiesMovesAndSwapsKeepPositions)
{
  Forest f = example();
  Tree copy(f.tree);
  EXPECT_EQ(shape(copy), shape(f.tree));
  EXPECT_NE(copy.begin().node, f.tree.begin().node);
  Forest other({{"X", ""}, {"y", "X"}});
  // X is overwritten by R1's data and its old child y is replaced by copies of R1's children.
  other.tree.copySubtree(other["X"], f.tree, f["R1"]);
  EXPECT_EQ(shape(other.tree), "R1(a(d) b)");
  EXPECT_THAT(messageOf([&] { f.tree.copySubtree(f["R2"], f.tree, f["a"]); }),
              StartsWith("Check failed: !this->inSameForest(to, from) "));

  // Taken before the move to show that a position follows its node: d stays usable through moved,
  // and after the swap it belongs to other.tree, which is where it must be erased.
  const Pos d = f["d"];
  Tree moved(std::move(f.tree));
  EXPECT_EQ(shape(f.tree), "");
  EXPECT_EQ(*d, "d");
  moved.appendChild(d, "e");
  EXPECT_EQ(shape(moved), "R1(a(d(e)) b) R2(c)");
  moved.swap(other.tree);
  EXPECT_EQ(shape(other.tree), "R1(a(d(e)) b) R2(c)");
  other.tree.erase(d);
  EXPECT_EQ(shape(other.tree), "R1(a(e) b) R2(c)");
  Tree assigned;
  assigned = other.tree;
  EXPECT_EQ(shape(assigned), shape(other.tree));
}

TEST(ZTree, FailedChecksThrowAndChangeNothing)
{
  Forest f = example();
  Tree& t = f.tree;
  const Pos none;
  const Pos tail = t.end();
  // All rows share one tree, so each failed call must leave this shape intact or the later rows
  // would start from a different forest.
  const std::string before = shape(t);
  // Each row pairs a call with the condition text expected in the error message, so rewording a
  // check or renaming its parameters means updating the text here.
  const std::vector<std::pair<std::function<void()>, std::string>> rows = {
    {[&] {
       auto it = t.end();
       ++it;
     },
     "this->node && !this->isTail(this->node)"},
    {[&] {
       // The node b still follows d in the forest's pre-order, yet the end of d's own subtree must
       // refuse to advance.
       auto it = t.end(f["d"]);
       ++it;
     },
     "this->node && !this->isTail(this->node)"},
    {[&] {
       auto it = t.endRoots();
       ++it;
     },
     "this->node && !this->isTail(this->node)"},
    {[&] {
       auto it = t.endBreadthFirst();
       ++it;
     },
     "this->node && !this->isTail(this->node)"},
    {[&] { t.begin(none); }, "isValid(root)"},
    {[&] { t.beginPost(tail); }, "isValid(root)"},
    {[&] { t.eraseChildren(none); }, "isValid(root)"},
    {[&] { t.appendChild(tail, "x"); }, "isValid(parent)"},
    {[&] { t.moveChild(f["a"], f["a"]); }, "isValid(parent) && isValid(child) && parent != child"},
    {[&] { t.moveChild(none, f["a"]); }, "isValid(parent) && isValid(child) && parent != child"},
    {[&] { t.moveChild(f["d"], f["R1"]); }, "!isAncestor(parent, child)"},
    {[&] { t.erase(tail); }, "isValid(pos)"},
    {[&] { t.reroot(none); }, "isValid(pos)"},
    {[&] { t.beginAncestor(none); }, "isValid(child)"},
    {[&] { t.isAncestor(f["a"], none); }, "isValid(child) && isValid(other)"},
    {[&] { t.copySubtree(tail, t, f["a"]); }, "isValid(to) && fromTree.isValid(from)"},
    {[&] { Tree::inSameForest(t.beginRoots(), Pos(t.beginRoots().node->prevSibling)); }, "res->prevSibling"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(messageOf(rows[i].first), StartsWith("Check failed: " + rows[i].second + " "));
    EXPECT_EQ(shape(t), before);
  }
}

}  // namespace
}  // namespace vorn
