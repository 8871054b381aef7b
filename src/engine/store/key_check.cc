// Key index invariant checker: walks a key file's tree and delete chain and lists every
// broken invariant (key_index.h).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "engine/io/bytes.h"
#include "engine/io/errors.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "engine/store/key_node.h"
#include "engine/store/page_cache.h"

using namespace key_node;

// ---- consistency check ----------------------------------------------------------------------

namespace {

// Walks the tree depth-first from the root, then the delete chain, and turns each broken rule it
// meets into a line of text instead of stopping. The tree walk fills seen_, which the chain walk
// and the final node count both rely on, so the order in run matters. A nonzero return means a
// page could not be read, not that the tree is bad. The object keeps references to its arguments
// and carries state from node to node, so one instance serves one run.
class TreeChecker {
  public:
    TreeChecker(KeyPages& pages, const KeyFileGeometry& geo, const std::vector<KeyShape>& keys,
                std::vector<std::string>& problems)
        : pages_(pages), geo_(geo), keys_(keys), problems_(problems) {}

    int run(KeyCheckStats* stats) {
        int64_t chain = -1;
        if (pages_.page_zero(&chain, &next_) != 0) return db_status;
        // A key that is too long for the slots is reported once here; shape_of then passes over
        // it, so its entries are also reported as naming no key of the file.
        for (const KeyShape& k : keys_) {
            if (k.key_length < 1 || k.key_length + kKeySlotOverhead > geo_.slot_size) {
                problem("key field %d: key length %d does not fit slots of %d bytes", k.field,
                        k.key_length, geo_.slot_size);
            }
        }
        if (next_ < 2) {
            problem("page 0: next node %lld leaves no root", static_cast<long long>(next_));
        } else if (visit(kKeyRootNode, 0) != 0) {
            return db_status;
        }
        // This has to follow visit: a chain node counts as wrongly in use only if seen_ already
        // holds the nodes of the tree.
        if (walk_chain(chain) != 0) return db_status;
        // Nodes are numbered from 1 to next_ - 1. With next_ = 10 there are 9 nodes; 6 in the tree
        // and 2 on the chain leave 1 unaccounted for. After a broken chain the comparison is
        // skipped, because the walk stopped early and the unread rest would be counted as lost.
        int64_t accounted = static_cast<int64_t>(seen_.size()) + stats_.free_nodes;
        if (next_ >= 2 && chain_ok_ && accounted < next_ - 1) {
            problem("%lld nodes below node %lld are neither in the tree nor on the delete chain",
                    static_cast<long long>(next_ - 1 - accounted), static_cast<long long>(next_));
        }
        if (stats != nullptr) *stats = stats_;
        return 0;
    }

  private:
    void problem(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // The limit applies to the caller's vector, so entries it held before the check count
        // towards it too. truncated_ makes the closing line appear once.
        if (problems_.size() >= kMaxProblems) {
            if (!truncated_) problems_.push_back("... further problems not listed");
            truncated_ = true;
            return;
        }
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        problems_.push_back(text);
    }

    // Returns null also for a key whose length exceeds the slot. check_order depends on this:
    // fldcmp and slot_address get a shape only when value and address lie inside the slot.
    const KeyShape* shape_of(int16_t prefix) const {
        for (const KeyShape& k : keys_) {
            if (k.prefix == prefix && k.key_length + kKeySlotOverhead <= geo_.slot_size) return &k;
        }
        return nullptr;
    }

    // Checks that slot `cur` (node, slot i) follows the previous entry of the in-order walk.
    void check_order(int64_t node, int i, const unsigned char* cur) {
        int16_t p = slot_prefix(cur);
        const KeyShape* shape = shape_of(p);
        if (shape == nullptr)
            problem("node %lld slot %d: prefix %d names no key of this file",
                    static_cast<long long>(node), i, p);
        // Order is prefix first, then value, then address, so equal values pass as long as their
        // addresses ascend. With an unknown prefix only the prefixes can be compared, and two
        // entries sharing that prefix are not reported as a repeat.
        if (has_prev_) {
            int16_t q = slot_prefix(prev_.data());
            int r = q < p ? -1 : (q > p ? 1 : 0);
            if (r == 0 && shape != nullptr) {
                r = fldcmp(shape->field, prev_.data() + kKeySlotValue, cur + kKeySlotValue);
                if (r == 0) {
                    DB_ADDR a = slot_address(*shape, prev_.data()), b = slot_address(*shape, cur);
                    r = a < b ? -1 : (a > b ? 1 : 0);
                }
            }
            if (r == 0 && shape != nullptr) {
                problem("node %lld slot %d: entry repeats the one before it",
                        static_cast<long long>(node), i);
            } else if (r > 0) {
                problem("node %lld slot %d: entry sorts before the one before it",
                        static_cast<long long>(node), i);
            }
        }
        // The whole slot is copied because the node buffer it points into is gone once visit
        // returns to the parent. The copy is made even after an order problem, so the next entry
        // is measured against its direct neighbour.
        std::memcpy(prev_.data(), cur, static_cast<size_t>(geo_.slot_size));
        has_prev_ = true;
        ++stats_.entries;
    }

    // Visits a subtree in key order. The depth limit bounds the recursion, and the insert into
    // seen_ stops cycles and shared children from being walked twice. A node that is too damaged
    // to read ends its own branch with 0, so the rest of the tree is still checked.
    int visit(int64_t node, int depth) {
        if (depth >= geo_.max_levels) {
            problem("node %lld: deeper than %d levels below the root", static_cast<long long>(node),
                    geo_.max_levels - 1);
            return 0;
        }
        if (!seen_.insert(node).second) {
            problem("node %lld is reachable more than once", static_cast<long long>(node));
            return 0;
        }
        ++stats_.nodes;
        if (depth + 1 > stats_.depth) stats_.depth = depth + 1;
        unsigned char* page = nullptr;
        if (pages_.get(node, &page, false) != 0) return db_status;
        std::vector<unsigned char> buf(page, page + geo_.page_size);  // children evict the page
        const unsigned char* p = buf.data();
        const int S = geo_.slot_size;
        int count = node_count(p);
        // A count outside this range would lead slot_at and child_at past the node, so its
        // children are not followed. A count equal to slots is reported below but still walked.
        if (count < 0 || count > geo_.slots) {
            problem("node %lld: count %d outside 0..%d", static_cast<long long>(node), count,
                    geo_.slots - 1);
            return 0;
        }
        if (count == geo_.slots)
            problem("node %lld: count %d is a full node that was not split",
                    static_cast<long long>(node), count);
        int64_t first = child_at(p, S, 0);
        if (count == 0) {
            if (node != kKeyRootNode)
                problem("node %lld is empty", static_cast<long long>(node));
            else if (first != kKeyLeafChild)
                problem("node 1: empty root with child %lld", static_cast<long long>(first));
            return 0;
        }
        // With 7 slots a node holds at most 6 keys and needs at least 3. The max keeps the minimum
        // at 1 for very small nodes, where the division gives 0. The root is exempt.
        int min_fill = std::max(1, (geo_.slots - 1) / 2);
        if (node != kKeyRootNode && count < min_fill) {
            problem("node %lld: %d keys, fewer than %d", static_cast<long long>(node), count,
                    min_fill);
        }
        // The first child alone decides whether the node is a leaf; the loop below then holds the
        // other children to that choice.
        bool leaf = first == kKeyLeafChild;
        if (leaf) {
            // The first leaf reached sets the depth that the later ones must share.
            if (leaf_depth_ < 0)
                leaf_depth_ = depth;
            else if (depth != leaf_depth_) {
                problem("leaf node %lld at depth %d, other leaves at depth %d",
                        static_cast<long long>(node), depth, leaf_depth_);
            }
        }
        // A node of count keys has count + 1 children. Child i is visited before slot i is
        // checked, which gives check_order the entries in ascending order across node borders; the
        // last round has a child but no key.
        for (int i = 0; i <= count; ++i) {
            int64_t child = child_at(p, S, i);
            if (leaf && child != kKeyLeafChild) {
                problem("node %lld child %d: %lld in a leaf", static_cast<long long>(node), i,
                        static_cast<long long>(child));
            } else if (!leaf) {
                if (child == kKeyLeafChild) {
                    problem("node %lld child %d: leaf marker in an inner node",
                            static_cast<long long>(node), i);
                } else if (child < 1 || child >= next_) {
                    problem("node %lld child %d: pointer %lld outside 1..%lld",
                            static_cast<long long>(node), i, static_cast<long long>(child),
                            static_cast<long long>(next_ - 1));
                } else if (visit(child, depth + 1) != 0) {
                    return db_status;
                }
            }
            if (i < count) check_order(node, i, slot_at(p, S, i));
        }
        return 0;
    }

    // Follows the links from the head on page 0 until -1. The range test comes before the page is
    // read, and the set of visited nodes ends a loop, so the walk takes at most next_ - 1 steps.
    int walk_chain(int64_t at) {
        std::unordered_set<int64_t> chain;
        while (at != -1) {
            if (at < 1 || at >= next_) {
                problem("delete chain: node %lld outside 1..%lld", static_cast<long long>(at),
                        static_cast<long long>(next_ - 1));
                chain_ok_ = false;
                break;
            }
            if (seen_.count(at) != 0) {
                problem("delete chain: node %lld is in use in the tree",
                        static_cast<long long>(at));
                chain_ok_ = false;
                break;
            }
            if (!chain.insert(at).second) {
                problem("delete chain: loops back to node %lld", static_cast<long long>(at));
                chain_ok_ = false;
                break;
            }
            unsigned char* page = nullptr;
            if (pages_.get(at, &page, false) != 0) return db_status;
            at = get_le64s(page + kFreeNodeLinkOffset);
        }
        stats_.free_nodes = static_cast<int64_t>(chain.size());
        return 0;
    }

    static constexpr size_t kMaxProblems = 1000;
    KeyPages& pages_;
    const KeyFileGeometry& geo_;
    const std::vector<KeyShape>& keys_;
    std::vector<std::string>& problems_;
    int64_t next_ = 0;
    std::unordered_set<int64_t> seen_;
    // The initializer reads geo_, so geo_ must stay declared above this member: members are
    // initialized in the order of declaration.
    std::vector<unsigned char> prev_ =
        std::vector<unsigned char>(static_cast<size_t>(geo_.slot_size));
    bool has_prev_ = false;
    bool chain_ok_ = true;
    bool truncated_ = false;
    int leaf_depth_ = -1;
    KeyCheckStats stats_{};
};

}  // namespace

// Returns 0 once the walk is complete, even if problems were found; callers must look at the
// vector for those. The catch covers the vectors, strings and sets that grow during the walk.
// stats may be null and is written only when the run completes.
int key_check_tree(KeyPages& pages, const KeyFileGeometry& geometry,
                   const std::vector<KeyShape>& keys, std::vector<std::string>& problems,
                   KeyCheckStats* stats) {
    try {
        TreeChecker checker(pages, geometry, keys, problems);
        return checker.run(stats);
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 429, "key file check");
    }
}
