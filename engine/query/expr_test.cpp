// Expression nodes: copies and frees that walk the operands, and the
// mirrored comparisons.
#include "zelvo/expr.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(ExprNodes, CopyAndFreeWalkTheOperands)
{
    // The pool is shared by the whole process, so counts are compared with this baseline.
    size_t before = dbExprNode::nodesInUse();
    char* chars = new char[4];
    // Four bytes take in the NUL that EXPECT_STREQ needs later.
    memcpy(chars, "abc", 4);
    dbExprNode* tree = dbExprNode::create(dbvmInString, dbExprNode::string(chars, 4), dbExprNode::integer(1));
    dbExprNode* copy = tree->copy();
    // Each tree has three nodes: the operator, the string and the integer.
    EXPECT_EQ(dbExprNode::nodesInUse(), before + 6);
    dbExprNode::free(tree);
    // Reading after the original is freed shows that the copy owns its characters.
    EXPECT_STREQ(copy->operand[0]->svalue.chars, "abc");
    dbExprNode::free(copy);
    EXPECT_EQ(dbExprNode::nodesInUse(), before);
    EXPECT_EQ(dbExprNode::mirror(dbvmGtInt), dbvmLtInt);
    EXPECT_EQ(dbExprNode::mirror(dbvmLeString), dbvmGeString);
    EXPECT_EQ(dbExprNode::mirror(dbvmEqReference), dbvmEqReference);
    EXPECT_EQ(dbExprNode::mirror(dbvmAddInt), -1);
}

}  // namespace
