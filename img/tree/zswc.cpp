#include "img/tree/zswc.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/ztextlines.h"

namespace vorn {

namespace {

constexpr std::string_view kFieldSeparators(" \t\n\r\v\f", 6);
constexpr std::size_t kMaxListedIds = 10;

// The whole file: lines are then cut without a copy each.
std::string readFile(const QString& filename)
{
  std::ifstream in = openFileForReading(filename, std::ios_base::in | std::ios_base::binary);
  std::string content;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad())
    throw ZException("Error while reading file", true);
  return content;
}

// The first `count` fields of text split at runs of white space; returns how many there are in all
// (counting stops after count + 1).
std::size_t splitWhitespace(std::string_view text, std::string_view* fields, std::size_t count)
{
  std::size_t n = 0;
  std::size_t pos = 0;
  while (n <= count) {
    pos = text.find_first_not_of(kFieldSeparators, pos);
    if (pos == std::string_view::npos)
      break;
    const std::size_t end = std::min(text.find_first_of(kFieldSeparators, pos), text.size());
    if (n < count)
      fields[n] = text.substr(pos, end - pos);
    ++n;
    pos = end;
  }
  return n;
}

// The nodes of an SWC file in increasing id; of several lines with one id the last counts.
std::vector<SwcNode> readNodes(const QString& filename)
{
  const std::string content = readFile(filename);
  std::vector<SwcNode> nodes;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t lineEnd = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(std::min(lineEnd + 1, rest.size()));
    const std::string_view text = trimWhitespace(stripComment(line, "#"));
    if (text.empty())
      continue;
    std::string_view fields[7];
    const std::size_t count = splitWhitespace(text, fields, 7);
    if (count < 7)
      throw ZException(fmt::format("Wrong SWC format: {}", line));
    SwcNode& node = nodes.emplace_back();
    node.id = stringToNumber<std::int64_t>(fields[0]);
    node.type = stringToNumber<std::int64_t>(fields[1]);
    node.x = stringToNumber<double>(fields[2]);
    node.y = stringToNumber<double>(fields[3]);
    node.z = stringToNumber<double>(fields[4]);
    node.radius = stringToNumber<double>(fields[5]);
    node.parentID = stringToNumber<std::int64_t>(fields[6]);
    if (count > 7)
      LOG(WARNING) << "Potential error in SWC file: " << line;
  }
  // Stable: of equal ids the file's last line comes last and is kept.
  std::stable_sort(nodes.begin(), nodes.end(), [](const SwcNode& a, const SwcNode& b) { return a.id < b.id; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i + 1 < nodes.size() && nodes[i + 1].id == nodes[i].id)
      continue;
    nodes[kept++] = nodes[i];
  }
  nodes.resize(kept);
  return nodes;
}

}  // namespace

ZSwc::ZSwc(const QString& filename)
{
  load(filename);
}

void ZSwc::load(const QString& filename)
{
  clear();
  try {
    const std::vector<SwcNode> nodes = readNodes(filename);
    const std::size_t n = nodes.size();
    // Repeated passes in id order place a node in its parent's pass when its id is greater than the
    // parent's, else in the next pass; roots (no node has their parent id) in the first. The same
    // placement in one step: a node's pass is its parent's plus (id < parent id), and each node's
    // children come in (pass, id) order.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> parentOf(n, kNone);
    std::vector<std::size_t> firstChild(n + 1, 0);  // children of i: childList[firstChild[i], firstChild[i + 1])
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < n; ++i) {
      const auto it = std::lower_bound(nodes.begin(), nodes.end(), nodes[i].parentID,
                                       [](const SwcNode& node, std::int64_t id) { return node.id < id; });
      if (it != nodes.end() && it->id == nodes[i].parentID) {
        parentOf[i] = static_cast<std::size_t>(it - nodes.begin());
        ++firstChild[parentOf[i] + 1];
      } else {
        roots.push_back(i);
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      firstChild[i + 1] += firstChild[i];
    std::vector<std::size_t> childList(firstChild[n]);
    {
      std::vector<std::size_t> fill(firstChild.begin(), firstChild.end() - 1);
      for (std::size_t i = 0; i < n; ++i)  // in id order
        if (parentOf[i] != kNone)
          childList[fill[parentOf[i]]++] = i;
    }
    std::vector<std::uint64_t> pass(n, 0);
    std::vector<std::pair<std::size_t, iterator_base>> queue;
    queue.reserve(n);
    for (std::size_t r : roots) {
      pass[r] = 1;
      queue.emplace_back(r, appendRoot(nodes[r]));
    }
    for (std::size_t next = 0; next < queue.size(); ++next) {
      const auto [i, pos] = queue[next];
      const auto kids = childList.begin() + static_cast<std::ptrdiff_t>(firstChild[i]);
      const auto kidsEnd = childList.begin() + static_cast<std::ptrdiff_t>(firstChild[i + 1]);
      for (auto c = kids; c != kidsEnd; ++c)
        pass[*c] = pass[i] + (nodes[*c].id < nodes[i].id ? 1 : 0);
      // The lists are in id order already; a stable sort by pass keeps it within each pass.
      std::stable_sort(kids, kidsEnd, [&](std::size_t a, std::size_t b) { return pass[a] < pass[b]; });
      for (auto c = kids; c != kidsEnd; ++c)
        queue.emplace_back(*c, appendChild(pos, nodes[*c]));
    }
    if (queue.size() != nodes.size()) {
      // Parent ids that form a cycle: no pass would ever place these nodes.
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < n && ids.size() < kMaxListedIds; ++i)
        if (pass[i] == 0)
          ids.push_back(std::to_string(nodes[i].id));
      throw ZException(fmt::format("SWC nodes without a root: {}{}", fmt::join(ids, ", "),
                                   nodes.size() - queue.size() > ids.size() ? ", ..." : ""));
    }
  } catch (const ZException& e) {
    clear();
    throw ZException(fmt::format("Can not load swc {}: {}", filename, e.what()));
  }
}

void ZSwc::save(const QString& filename) const
{
  try {
    pre_order_iterator it = begin();
    writeTextLines(filename, "#id type x y z radius parentID\n", [&](std::string& line) {
      if (it == end())
        return false;
      const std::int64_t parentId = it.node->parent ? it.node->parent->data.id : -1;
      fmt::format_to(std::back_inserter(line), "{} {} {} {} {} {} {}\n", it->id, it->type, it->x, it->y, it->z,
                     it->radius, parentId);
      ++it;
      return true;
    });
  } catch (const ZException& e) {
    throw ZException(fmt::format("Can not save swc {}: {}", filename, e.what()));
  }
}

ZSwc::pre_order_iterator ZSwc::thickestNode() const
{
  pre_order_iterator best = end();
  double greatest = std::numeric_limits<double>::lowest();
  for (pre_order_iterator it = begin(); it != end(); ++it) {
    if (it->radius > greatest) {
      greatest = it->radius;
      best = it;
    }
  }
  return best;
}

ZSwc::pre_order_iterator ZSwc::thickestNode(const iterator_base& subtree) const
{
  VORN_CHECK(isValid(subtree));
  pre_order_iterator best(nullptr, subtree.node);
  double greatest = std::numeric_limits<double>::lowest();
  for (pre_order_iterator it = begin(subtree); it != end(subtree); ++it) {
    if (it->radius > greatest) {
      greatest = it->radius;
      best = it;
    }
  }
  return best;
}

void ZSwc::labelSomaAndOthers(double radiusThre, std::int64_t somaType, std::int64_t otherType)
{
  sibling_iterator root = beginRoots();
  while (root != endRoots()) {
    const pre_order_iterator thickest = thickestNode(root);
    if (isNull(thickest)) {
      // No finite greatest radius: below any threshold, so every node is "other".
      for (pre_order_iterator it = begin(root); it != end(root); ++it)
        it->type = otherType;
      ++root;
      continue;
    }
    const double maxR = thickest->radius;
    reroot(thickest);
    const iterator_base soma(thickest.node);
    for (pre_order_iterator it = begin(soma); it != end(soma); ++it) {
      const Node* n = it.node;
      const bool inSoma =
        maxR >= radiusThre && (n == soma.node || (n->parent->data.type == somaType && 3.0 * n->data.radius >= maxR));
      it->type = inSoma ? somaType : otherType;
    }
    root = sibling_iterator(soma.node);
    ++root;
  }
}

void ZSwc::resortPyramidal(std::int64_t basalType, std::int64_t apicalType, std::int64_t somaType)
{
  if (numRoots() == 0)
    return;
  VORN_CHECK(numRoots() == 1);
  const pre_order_iterator soma = begin();
  VORN_CHECK(thickestNode() == soma);
  std::vector<Node*> neurites;
  pre_order_iterator it = begin(soma);
  for (++it; it != end(soma); ++it) {
    if (it->type != somaType)
      it->type = basalType;
    if (it.node->parent->data.type == somaType && it->type != somaType)
      neurites.push_back(it.node);
  }
  for (Node* first : neurites) {
    if (first->data.y > soma->y)
      for (pre_order_iterator n = begin(iterator_base(first)); n != end(iterator_base(first)); ++n)
        n->type = apicalType;
  }
}

void ZSwc::resortID()
{
  std::int64_t id = 0;
  for (breadth_first_iterator it = beginBreadthFirst(); it != endBreadthFirst(); ++it) {
    it->id = ++id;
    it->parentID = it.node->parent ? it.node->parent->data.id : -1;
  }
}

}  // namespace vorn
