// A table for the record layer's tests: a tree of nodes, each node's parent
// keeping the node in its children (an inverse pair), with a text and a
// number beside.
#pragma once

#include "zelvo/class.h"

struct Node {
    const char* label = "";
    dbReference<Node> parent;
    dbArray<dbReference<Node>> children;
    int32_t value = 0;

    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Node i;
        return dbFieldList<Node>(i)
            .field("label", &Node::label)
            .field("parent", &Node::parent, 0, "children")
            .field("children", &Node::children, 0, "parent")
            .field("value", &Node::value)
            .list();
    }
    static dbTableDescriptor dbDescriptor;
};
