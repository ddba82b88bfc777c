// Neuron trees: the SWC node record, the forest of them with SWC files, and the soma labelling,
// pyramidal resorting and renumbering of whole trees.
#pragma once

#include <cstdint>

#include <QString>

#include "img/tree/ztree.h"

namespace vorn {

// One sample point of a neuron. Positions and radii are in the units of the file.
struct SwcNode
{
  std::int64_t id = -1;
  std::int64_t type = -1;  // 1 soma, 2 other, 3 basal and 4 apical dendrite by default
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double radius = -1.0;
  // As read from the file or set by resortID (-1 for a root); the structure decides parents.
  std::int64_t parentID = -2;
  std::int64_t label = -1;
};

class ZSwc : public ZTree<SwcNode>
{
public:
  ZSwc() = default;
  // Reads the file (see load).
  explicit ZSwc(const QString& filename);

  // Replaces the forest by the file's. Nodes are placed as repeated passes in id order would place
  // them: a node goes below the node its parent id names (children in increasing id, those with an
  // id below the parent's after the others), or becomes a root when no node has that id. Throws
  // ZException "Can not load swc {}: {}" (the forest then empty), also for nodes that no root reaches
  // (a cycle of parent ids).
  void load(const QString& filename);
  // Writes the forest in pre-order, each node's parent id taken from the structure, through a
  // temporary file that replaces the target. Throws ZException "Can not save swc {}: {}".
  void save(const QString& filename) const;

  // Re-roots every tree at its thickest node; the connected region around it whose radii are at
  // least a third of the greatest gets somaType (when that radius is at least radiusThre), every
  // other node otherType. A tree without a finite greatest radius keeps its shape, all otherType.
  void labelSomaAndOthers(double radiusThre, std::int64_t somaType, std::int64_t otherType);
  // For one tree whose root is its thickest node: non-soma nodes get basalType, and neurites whose
  // first node lies at a greater y than the root apicalType. Throws ZException (check failure, tree
  // unchanged) for several trees or a root that is not the thickest node.
  void resortPyramidal(std::int64_t basalType, std::int64_t apicalType, std::int64_t somaType);
  // Renumbers the nodes 1, 2, ... in breadth-first order and rewrites every parentID (-1 for roots).
  void resortID();

  // The first node in pre-order with the greatest radius (end() when no radius exceeds the lowest
  // finite double); the second form over the subtree of a valid node (a null position then).
  pre_order_iterator thickestNode() const;
  pre_order_iterator thickestNode(const iterator_base& subtree) const;
};

}  // namespace vorn
