// An ordered forest: nodes with one payload each, linked first-child / next-sibling, all owned by
// one node list of the tree object, with walks in pre-order, post-order, sibling, ancestor and
// breadth-first (level) order. Nodes never move in memory while they exist.
#pragma once

#include <iterator>
#include <list>
#include <utility>
#include <vector>

#include "img/core/zexception.h"

namespace vorn {

// A forest of nodes holding T. The roots are siblings between a head and a tail sentinel. Node
// positions (iterators) stay valid until their node is erased, also across moves and swaps of
// the tree. Every precondition is a VORN_CHECK: a failure throws ZException and, as the first check
// of an operation, changes nothing.
template <class T>
class ZTree
{
public:
  struct Node
  {
    Node* parent = nullptr;
    Node* firstChild = nullptr;
    Node* lastChild = nullptr;
    Node* prevSibling = nullptr;
    Node* nextSibling = nullptr;
    // Written by breadth-first walks only; stale values are repaired by the next such walk.
    Node* prevOnLevel = nullptr;
    Node* nextOnLevel = nullptr;
    typename std::list<Node>::iterator listPos;
    T data{};
  };

  // A position: the current node, and the top node of a subtree walk (null for the forest).
  class iterator_base
  {
  public:
    iterator_base() = default;
    explicit iterator_base(Node* n, Node* top = nullptr)
      : node(n)
      , parent(top)
    {
    }
    T& operator*() const { return node->data; }
    T* operator->() const { return &node->data; }
    bool operator==(const iterator_base& other) const { return node == other.node; }
    // The tail sentinel is the one node of a tree without parent and next sibling.
    static bool isTail(const Node* n) { return n && !n->parent && !n->nextSibling; }

    Node* node = nullptr;
    Node* parent = nullptr;
  };

  class pre_order_iterator : public iterator_base
  {
  public:
    using iterator_base::iterator_base;
    pre_order_iterator& operator++()
    {
      VORN_CHECK(this->node && !this->isTail(this->node));
      Node* n = this->node;
      if (n->firstChild) {
        this->node = n->firstChild;
        return *this;
      }
      if (n == this->parent) {
        this->node = nullptr;
        return *this;
      }
      while (!n->nextSibling) {
        n = n->parent;
        if (n == this->parent || !n) {
          this->node = nullptr;
          return *this;
        }
      }
      this->node = n->nextSibling;
      return *this;
    }
  };

  // The descendants of a node, children before their parents; the node itself is not visited.
  class post_order_iterator : public iterator_base
  {
  public:
    using iterator_base::iterator_base;
    post_order_iterator& operator++()
    {
      VORN_CHECK(this->node && !this->isTail(this->node));
      Node* n = this->node;
      if (n == this->parent) {
        this->node = nullptr;
      } else if (n->nextSibling) {
        n = n->nextSibling;
        while (n->firstChild)
          n = n->firstChild;
        this->node = n;
      } else {
        this->node = n->parent;
      }
      return *this;
    }
  };

  class sibling_iterator : public iterator_base
  {
  public:
    using iterator_base::iterator_base;
    sibling_iterator& operator++()
    {
      VORN_CHECK(this->node && !this->isTail(this->node));
      this->node = this->node->nextSibling;
      return *this;
    }
  };

  // From a node up to its root; ends at null.
  class ancestor_iterator : public iterator_base
  {
  public:
    ancestor_iterator() = default;
    ancestor_iterator(const ZTree* tree, Node* start)
      : iterator_base(start)
      , child(start)
      , m_tree(tree)
    {
    }
    ancestor_iterator& operator++()
    {
      VORN_CHECK(isValid(child));
      this->node = this->node->parent;
      return *this;
    }
    bool isValid(const Node* n) const { return m_tree->isValid(n); }

    Node* child = nullptr;

  private:
    const ZTree* m_tree = nullptr;
  };

  // Level order without a queue: level links are threaded through the nodes passed. Over the
  // forest (parent null) from any node to the tail sentinel, or over the subtree of `parent` to null.
  class breadth_first_iterator : public iterator_base
  {
  public:
    breadth_first_iterator() = default;
    explicit breadth_first_iterator(Node* n, Node* top = nullptr)
      : iterator_base(n, top)
    {
    }
    breadth_first_iterator& operator++()
    {
      if (needsInit)
        init();
      VORN_CHECK(this->node && !this->isTail(this->node));
      this->node = step(this->node);
      return *this;
    }
    // Runs the initialisation (done by the first step otherwise); the end of a walk is known after it.
    void init()
    {
      if (!needsInit)
        return;
      if (this->parent || !this->node) {
        startNode = this->parent;
        endNode = nullptr;
      } else {
        startNode = this->node;
        while (startNode->parent)
          startNode = startNode->parent;
        VORN_CHECK(startNode->prevSibling);
        while (startNode->prevSibling->prevSibling)
          startNode = startNode->prevSibling;
        endNode = startNode;
        while (!this->isTail(endNode))
          endNode = endNode->nextSibling;
      }
      if (this->node != endNode && this->node != startNode) {
        VORN_CHECK(firstOnNextLevel == nullptr);
        VORN_CHECK(lastSeenOnNextLevel == nullptr);
        Node* cursor = startNode;
        while (cursor != this->node && cursor != endNode)
          cursor = step(cursor);
      }
      needsInit = false;
    }

    Node* firstOnNextLevel = nullptr;
    Node* lastSeenOnNextLevel = nullptr;
    Node* startNode = nullptr;
    Node* endNode = nullptr;
    bool needsInit = true;

  private:
    // Level links are kept in pairs (a.nextOnLevel == b exactly when b.prevOnLevel == a), so that
    // erasing a node can clear every link to it.
    static void cutForward(Node* n)
    {
      if (n->nextOnLevel)
        n->nextOnLevel->prevOnLevel = nullptr;
      n->nextOnLevel = nullptr;
    }
    static void cutBackward(Node* n)
    {
      if (n->prevOnLevel)
        n->prevOnLevel->nextOnLevel = nullptr;
      n->prevOnLevel = nullptr;
    }
    static void linkLevel(Node* a, Node* b)
    {
      cutForward(a);
      cutBackward(b);
      a->nextOnLevel = b;
      b->prevOnLevel = a;
    }

    Node* step(Node* currentNode)
    {
      VORN_CHECK(currentNode && !this->isTail(currentNode));
      Node* n = currentNode;
      if (n->firstChild) {
        if (!firstOnNextLevel) {
          firstOnNextLevel = n->firstChild;
          cutBackward(firstOnNextLevel);
        }
        if (lastSeenOnNextLevel)
          linkLevel(lastSeenOnNextLevel, n->firstChild);
        lastSeenOnNextLevel = n->lastChild;
        cutForward(lastSeenOnNextLevel);
      }
      if (n == this->parent) {
        VORN_CHECK(this->parent);
        return endLevel(n);
      }
      if (this->isTail(n->nextSibling))
        cutForward(n);
      if (n->nextSibling && !this->isTail(n->nextSibling))
        return n->nextSibling;
      if (n->nextOnLevel)
        return n->nextOnLevel;
      return endLevel(n);
    }

    // The last node of a level: it leads to the first node of the next level, or to the end.
    Node* endLevel(Node* n)
    {
      Node* next = firstOnNextLevel;
      if (next) {
        linkLevel(n, next);
      } else if (n != this->parent) {
        next = endNode;
      }
      firstOnNextLevel = nullptr;
      lastSeenOnNextLevel = nullptr;
      return next;
    }
  };

  ZTree() { initSentinels(); }
  ZTree(const ZTree& other)
  {
    initSentinels();
    for (Node* r = other.m_head->nextSibling; r != other.m_tail; r = r->nextSibling)
      appendRoot(r->data);
    Node* own = m_head->nextSibling;
    for (Node* r = other.m_head->nextSibling; r != other.m_tail; r = r->nextSibling, own = own->nextSibling)
      copySubtree(iterator_base(own), other, iterator_base(r));
  }
  ZTree(ZTree&& other) noexcept
  {
    initSentinels();
    swap(other);
  }
  ZTree& operator=(const ZTree& other)
  {
    if (this != &other) {
      ZTree copy(other);
      swap(copy);
    }
    return *this;
  }
  ZTree& operator=(ZTree&& other) noexcept
  {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }
  virtual ~ZTree() = default;

  void clear()
  {
    m_nodes.erase(std::next(m_nodes.begin(), 2), m_nodes.end());
    m_head->nextSibling = m_tail;
    m_tail->prevSibling = m_head;
  }
  // Exchanges the nodes in constant time; both keep their addresses.
  void swap(ZTree& other) noexcept
  {
    m_nodes.swap(other.m_nodes);
    std::swap(m_head, other.m_head);
    std::swap(m_tail, other.m_tail);
  }

  bool isValid(const Node* n) const { return n && n != m_head && n != m_tail; }
  bool isValid(const iterator_base& pos) const { return isValid(pos.node); }
  static bool isTail(const Node* n) { return iterator_base::isTail(n); }
  static bool isTail(const iterator_base& pos) { return isTail(pos.node); }
  static bool isRoot(const Node* n) { return n && !n->parent; }
  static bool isRoot(const iterator_base& pos) { return isRoot(pos.node); }
  static bool isNull(const iterator_base& pos) { return pos.node == nullptr; }
  static iterator_base parent(const iterator_base& child) { return iterator_base(child.node->parent); }

  std::size_t numRoots() const
  {
    std::size_t n = 0;
    for (const Node* r = m_head->nextSibling; r != m_tail; r = r->nextSibling)
      ++n;
    return n;
  }
  std::size_t size() const
  {
    std::size_t n = 0;
    for (pre_order_iterator it = begin(); it != end(); ++it)
      ++n;
    return n;
  }

  // True when other is child or one of its ancestors.
  bool isAncestor(const iterator_base& child, const iterator_base& other) const
  {
    VORN_CHECK(isValid(child) && isValid(other));
    for (ancestor_iterator it = beginAncestor(child); it.node; ++it)
      if (it.node == other.node)
        return true;
    return false;
  }
  // True when both nodes belong to one tree object (they reach the same head sentinel).
  static bool inSameForest(const iterator_base& a, const iterator_base& b) { return headOf(a.node) == headOf(b.node); }

  iterator_base appendRoot(T data)
  {
    Node* n = newNode(std::move(data));
    linkBefore(n, m_tail);
    return iterator_base(n);
  }
  iterator_base appendChild(const iterator_base& parent, T data)
  {
    VORN_CHECK(isValid(parent));
    Node* n = newNode(std::move(data));
    linkAsLastChild(parent.node, n);
    return iterator_base(n);
  }
  // Makes child (with its subtree) the last child of parent; a child of parent already stays put.
  void moveChild(const iterator_base& parent, const iterator_base& child)
  {
    VORN_CHECK(isValid(parent) && isValid(child) && parent != child);
    VORN_CHECK(!isAncestor(parent, child));
    if (child.node->parent == parent.node)
      return;
    unlink(child.node);
    VORN_CHECK(!child.node->parent && !child.node->prevSibling && !child.node->nextSibling);
    linkAsLastChild(parent.node, child.node);
  }
  // Removes one node; its children take its place among its siblings, in order.
  void erase(const iterator_base& pos)
  {
    VORN_CHECK(isValid(pos));
    Node* n = pos.node;
    if (n->firstChild) {
      for (Node* c = n->firstChild; c; c = c->nextSibling)
        c->parent = n->parent;
      n->firstChild->prevSibling = n->prevSibling;
      n->lastChild->nextSibling = n->nextSibling;
      if (n->prevSibling)
        n->prevSibling->nextSibling = n->firstChild;
      else
        n->parent->firstChild = n->firstChild;
      if (n->nextSibling)
        n->nextSibling->prevSibling = n->lastChild;
      else
        n->parent->lastChild = n->lastChild;
      n->firstChild = n->lastChild = n->prevSibling = n->nextSibling = nullptr;
      n->parent = nullptr;
    } else {
      unlink(n);
    }
    cutLevelLinks(n);
    m_nodes.erase(n->listPos);
  }
  // Erases every descendant of root, children first; root stays.
  void eraseChildren(const iterator_base& root)
  {
    VORN_CHECK(isValid(root));
    post_order_iterator it = beginPost(root);
    const post_order_iterator last = endPost(root);
    while (it != last) {
      Node* n = it.node;
      ++it;
      erase(iterator_base(n));
    }
  }
  // Makes pos the root of its tree, in the old root's place; the path from pos to the old root is
  // reversed, each former ancestor becoming the last child of the node below it on the path.
  void reroot(const iterator_base& pos)
  {
    VORN_CHECK(isValid(pos));
    if (!pos.node->parent)
      return;
    std::vector<Node*> path;
    for (ancestor_iterator it = beginAncestor(pos); it.node; ++it)
      path.push_back(it.node);
    for (std::size_t i = path.size() - 1; i > 0; --i)
      promote(iterator_base(path[i - 1]), iterator_base(path[i]));
  }
  // Replaces the subtree below `to` by a copy of the subtree at `from` of another tree object.
  void copySubtree(const iterator_base& to, const ZTree& fromTree, const iterator_base& from)
  {
    VORN_CHECK(isValid(to) && fromTree.isValid(from));
    VORN_CHECK(!this->inSameForest(to, from));
    eraseChildren(to);
    to.node->data = from.node->data;
    Node* cursor = to.node;
    const Node* n = from.node;
    while (true) {
      if (n->firstChild) {
        n = n->firstChild;
        cursor = appendChild(iterator_base(cursor), n->data).node;
        continue;
      }
      while (n != from.node && !n->nextSibling) {
        n = n->parent;
        cursor = cursor->parent;
      }
      if (n == from.node)
        return;
      n = n->nextSibling;
      const iterator_base parent(cursor->parent);
      VORN_CHECK(isValid(parent));
      cursor = appendChild(parent, n->data).node;
    }
  }

  pre_order_iterator begin() const { return pre_order_iterator(m_head->nextSibling); }
  pre_order_iterator end() const { return pre_order_iterator(m_tail); }
  pre_order_iterator begin(const iterator_base& root) const
  {
    VORN_CHECK(isValid(root));
    return pre_order_iterator(root.node, root.node);
  }
  pre_order_iterator end(const iterator_base& root) const
  {
    VORN_CHECK(isValid(root));
    return pre_order_iterator(nullptr, root.node);
  }
  post_order_iterator beginPost(const iterator_base& root) const
  {
    VORN_CHECK(isValid(root));
    Node* n = root.node;
    while (n->firstChild)
      n = n->firstChild;
    return post_order_iterator(n, root.node);
  }
  post_order_iterator endPost(const iterator_base& root) const
  {
    VORN_CHECK(isValid(root));
    return post_order_iterator(root.node, root.node);
  }
  sibling_iterator beginRoots() const { return sibling_iterator(m_head->nextSibling); }
  sibling_iterator endRoots() const { return sibling_iterator(m_tail); }
  static sibling_iterator beginChildren(const iterator_base& pos) { return sibling_iterator(pos.node->firstChild); }
  static sibling_iterator endChildren(const iterator_base&) { return sibling_iterator(nullptr); }
  ancestor_iterator beginAncestor(const iterator_base& child) const
  {
    VORN_CHECK(isValid(child));
    return ancestor_iterator(this, child.node);
  }
  // Breadth-first over the forest from the first root, or over the subtree of top.
  breadth_first_iterator beginBreadthFirst() const { return breadth_first_iterator(m_head->nextSibling); }
  breadth_first_iterator endBreadthFirst() const { return breadth_first_iterator(m_tail); }
  static breadth_first_iterator beginBreadthFirst(const iterator_base& top)
  {
    return breadth_first_iterator(top.node, top.node);
  }
  static breadth_first_iterator endBreadthFirst(const iterator_base& top)
  {
    return breadth_first_iterator(nullptr, top.node);
  }

private:
  void initSentinels()
  {
    m_nodes.emplace_back();
    m_nodes.emplace_back();
    m_head = &m_nodes.front();
    m_tail = &m_nodes.back();
    m_head->listPos = m_nodes.begin();
    m_tail->listPos = std::next(m_nodes.begin());
    m_head->nextSibling = m_tail;
    m_tail->prevSibling = m_head;
  }

  Node* newNode(T data)
  {
    m_nodes.emplace_back();
    Node* n = &m_nodes.back();
    n->listPos = std::prev(m_nodes.end());
    n->data = std::move(data);
    return n;
  }

  static const Node* headOf(const Node* n)
  {
    const Node* res = n;
    while (res->parent)
      res = res->parent;
    VORN_CHECK(res->prevSibling);
    while (res->prevSibling)
      res = res->prevSibling;
    return res;
  }

  static void linkBefore(Node* n, Node* next)
  {
    n->prevSibling = next->prevSibling;
    n->nextSibling = next;
    next->prevSibling->nextSibling = n;
    next->prevSibling = n;
  }

  static void linkAsLastChild(Node* parent, Node* n)
  {
    n->parent = parent;
    n->prevSibling = parent->lastChild;
    n->nextSibling = nullptr;
    if (parent->lastChild)
      parent->lastChild->nextSibling = n;
    else
      parent->firstChild = n;
    parent->lastChild = n;
  }

  // Takes n out of its sibling chain (a root out of the root chain); its subtree stays with it.
  static void unlink(Node* n)
  {
    if (n->prevSibling)
      n->prevSibling->nextSibling = n->nextSibling;
    else if (n->parent)
      n->parent->firstChild = n->nextSibling;
    if (n->nextSibling)
      n->nextSibling->prevSibling = n->prevSibling;
    else if (n->parent)
      n->parent->lastChild = n->prevSibling;
    n->parent = n->prevSibling = n->nextSibling = nullptr;
  }

  static void cutLevelLinks(Node* n)
  {
    if (n->prevOnLevel)
      n->prevOnLevel->nextOnLevel = nullptr;
    if (n->nextOnLevel)
      n->nextOnLevel->prevOnLevel = nullptr;
    n->prevOnLevel = n->nextOnLevel = nullptr;
  }

  // One step of reroot: child takes root's place in the root chain, root becomes its last child.
  void promote(const iterator_base& child, const iterator_base& root)
  {
    VORN_CHECK(isValid(child) && isValid(root));
    VORN_CHECK(root == this->parent(child) && isRoot(root));
    Node* c = child.node;
    Node* r = root.node;
    unlink(c);
    c->prevSibling = r->prevSibling;
    c->nextSibling = r->nextSibling;
    c->prevSibling->nextSibling = c;
    c->nextSibling->prevSibling = c;
    r->prevSibling = r->nextSibling = nullptr;
    moveChild(child, root);
  }

  std::list<Node> m_nodes;
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
};

}  // namespace vorn
