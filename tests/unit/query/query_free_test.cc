// Release of parsed expressions and conditions: trees as deep as a long statement (or one made
// longer by macros) are released without using the call stack for their depth.
#include "query/query_free.h"

#include <gtest/gtest.h>

#include "base/allocator.h"
#include "base/query_structs.h"

namespace {

// Plain allocation: the checked table would make a million releases slow, not wrong.
class QueryFreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = q_allocator.qtrace;
        q_allocator.qtrace = 0;
    }
    void TearDown() override { q_allocator.qtrace = saved_; }
    int32_t saved_ = 1;
};

ExprRef literal(int32_t n) {
    auto* term = static_cast<ExprTerm*>(q_calloc(1, sizeof(ExprTerm)));
    term->kind = kTermLiteral;
    term->sign = '+';
    term->arg = ExprRef{kExprNone, nullptr};
    term->value.type = kValInt;
    term->value.value.ival = n;
    return make_expr_ref(term);
}

ExprRef node(ExprRef left, ExprRef right) {
    auto* n = static_cast<ExprNode*>(q_calloc(1, sizeof(ExprNode)));
    n->op = '+';
    n->left = left;
    n->right = right;
    return make_expr_ref(n);
}

// Far deeper than any call stack holds frames for a recursive release.
constexpr int kDepth = 1000000;

TEST_F(QueryFreeTest, DeepOperatorTreesOfEveryShapeAreReleased) {
    ExprRef left_deep = literal(0);
    ExprRef right_deep = literal(0);
    ExprRef zigzag = literal(0);
    for (int i = 1; i < kDepth; ++i) {
        left_deep = node(left_deep, literal(i));
        right_deep = node(literal(i), right_deep);
        zigzag = i % 2 == 0 ? node(zigzag, literal(i)) : node(literal(i), zigzag);
    }
    qxprfree(left_deep);
    qxprfree(right_deep);
    qxprfree(zigzag);
    // A balanced tree and a lone term go the same way.
    qxprfree(node(node(literal(1), literal(2)), node(literal(3), literal(4))));
    qxprfree(literal(5));
    qxprfree(ExprRef{kExprNone, nullptr});
}

TEST_F(QueryFreeTest, DeepConditionTreesAreReleasedWithTheirPredicates) {
    auto leaf = [](int32_t n) {
        auto* c = static_cast<CondNode*>(q_calloc(1, sizeof(CondNode)));
        auto* p = static_cast<Predicate*>(q_calloc(1, sizeof(Predicate)));
        p->left = literal(n);
        p->right = node(literal(n), literal(n + 1));
        c->pred = p;
        return c;
    };
    auto join = [](CondNode* left, CondNode* right) {
        auto* c = static_cast<CondNode*>(q_calloc(1, sizeof(CondNode)));
        c->left = left;
        c->right = right;
        return c;
    };
    CondNode* left_deep = leaf(0);
    CondNode* right_deep = leaf(0);
    for (int i = 1; i < kDepth / 4; ++i) {
        left_deep = join(left_deep, leaf(i));
        right_deep = join(leaf(i), right_deep);
    }
    qcondfree(left_deep);
    qcondfree(right_deep);
    qcondfree(nullptr);
}

}  // namespace
