#include "qv/runtime/pickle_nesting.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace qv::runtime {

namespace {

// An object the pickle makes, as the scan tells them apart: every container
// (and every object made by a call) is a node of its own; values that hold
// nothing share node 0, and the empty tuple, which never holds anything,
// node 1.
using Node = std::uint32_t;
constexpr Node kAtom = 0;
constexpr Node kEmptyTuple = 1;
constexpr std::uint32_t kMostObjects = std::numeric_limits<std::uint32_t>::max() - 2;

// The unpickler's memo: index to node, by open addressing.
class Memo {
public:
    void put(std::uint32_t index, Node node) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot& slot = find(index);
        if (slot.node == 0) ++used_;
        slot.key = index;
        slot.node = node + 1;
    }

    bool get(std::uint32_t index, Node& node) {
        if (slots_.empty()) return false;
        const Slot& slot = find(index);
        if (slot.node == 0) return false;
        node = slot.node - 1;
        return true;
    }

private:
    struct Slot {
        std::uint32_t key = 0;
        std::uint32_t node = 0;  // the node + 1; 0 where the slot is free
    };

    Slot& find(std::uint32_t index) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = (static_cast<std::size_t>(index) * 2654435761u) & mask;
        while (slots_[at].node != 0 && slots_[at].key != index) at = (at + 1) & mask;
        return slots_[at];
    }

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.node != 0) find(slot.key) = slot;
    }

    std::vector<Slot> slots_;  // a power of two, at most half used
    std::size_t used_ = 0;
};

class Scan {
public:
    Scan(const unsigned char* data, std::uint64_t size, std::size_t bound)
        : data_(data), size_(size), bound_(static_cast<std::uint16_t>(std::min<std::size_t>(bound, 0xFFFE))) {
        height_ = {0, 1};
        first_ = {0, 0};
    }

    PickleNesting run() {
        while (!result_.too_deep && !result_.too_large && step()) {
        }
        if (!result_.too_deep && !result_.too_large) result_.too_deep = deeper_than_bound();
        result_.read = at_;
        return result_;
    }

private:
    // ---- the bytes --------------------------------------------------------------

    bool take(std::uint64_t count, std::uint64_t& start) {
        if (count > size_ - at_) return false;
        start = at_;
        at_ += count;
        return true;
    }

    bool number(int width, std::uint64_t& value) {
        std::uint64_t start = 0;
        if (!take(static_cast<std::uint64_t>(width), start)) return false;
        value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | data_[start + static_cast<std::uint64_t>(i)];
        return true;
    }

    // A length of `width` bytes, then that many bytes.
    bool counted(int width) {
        std::uint64_t length = 0, start = 0;
        return number(width, length) && take(length, start);
    }

    // A line ended by a newline (a global's module or name).
    bool line() {
        for (std::uint64_t i = at_; i < size_; ++i)
            if (data_[i] == '\n') {
                at_ = i + 1;
                return true;
            }
        return false;
    }

    // ---- the stack, as the unpickler keeps it ------------------------------------

    // Items above the last mark: the unpickler starts a new stack at each mark.
    std::size_t above_mark() const { return stack_.size() - (marks_.empty() ? 0 : marks_.back()); }

    bool pop(Node& node) {
        if (above_mark() == 0) return false;
        node = stack_.back();
        stack_.pop_back();
        return true;
    }

    // The items since the last mark, which is removed; they stay in
    // stack_[from, end) until the caller drops them.
    bool pop_mark(std::size_t& from) {
        if (marks_.empty()) return false;
        from = marks_.back();
        marks_.pop_back();
        return true;
    }

    // ---- the graph ------------------------------------------------------------

    bool fresh(Node& node) {
        if (height_.size() >= kMostObjects) {
            result_.too_large = true;
            return false;
        }
        node = static_cast<Node>(height_.size());
        height_.push_back(1);
        first_.push_back(0);
        return true;
    }

    void hold(Node parent, Node child) {
        if (child == kAtom) return;
        if (edges_.size() >= kMostObjects) {
            result_.too_large = true;
            return;
        }
        edges_.push_back({child, first_[parent]});
        first_[parent] = static_cast<std::uint32_t>(edges_.size());
        raise(parent, height_[child]);
    }

    // `parent` holds a container of `below` levels. A container that holds
    // itself (or an ancestor) grows each time: it nests without end.
    void raise(Node parent, unsigned below) {
        if (below + 1 <= height_[parent]) return;
        if (below + 1 > bound_) result_.too_deep = true;
        height_[parent] = static_cast<std::uint16_t>(std::min<unsigned>(below + 1, bound_ + 1u));
    }

    // The node at stack_[at], which something is put into: a value that
    // holds nothing (the unpickler refuses to fill most of them) is made a
    // node of its own first.
    bool target(std::size_t at, Node& node) {
        if (stack_[at] <= kEmptyTuple && !fresh(stack_[at])) return false;
        node = stack_[at];
        return true;
    }

    // The items stack_[from, end) put into the container at stack_[from - 1],
    // then dropped.
    bool fill(std::size_t from) {
        Node parent = kAtom;
        if (!target(from - 1, parent)) return false;
        hold_items(parent, from);
        return true;
    }

    // `parent` holds the items stack_[from, end), which are dropped.
    void hold_items(Node parent, std::size_t from) {
        for (std::size_t i = from; i < stack_.size(); ++i) hold(parent, stack_[i]);
        stack_.resize(from);
    }

    // The top `count` items put into the container below them (APPEND, SETITEM, BUILD).
    bool fill_top(std::size_t count) { return above_mark() > count && fill(stack_.size() - count); }

    // The items since the last mark put into the container below the mark (APPENDS, SETITEMS).
    bool fill_from_mark() {
        std::size_t from = 0;
        return pop_mark(from) && above_mark() > stack_.size() - from && fill(from);
    }

    // A new container holding stack_[from, end), which replaces them.
    bool container_of(std::size_t from) {
        Node node = kEmptyTuple;
        if (from < stack_.size() && !fresh(node)) return false;
        hold_items(node, from);  // the empty tuple holds nothing
        stack_.push_back(node);
        return true;
    }

    // A new empty container pushed.
    bool empty_container() {
        Node node = kAtom;
        if (!fresh(node)) return false;
        stack_.push_back(node);
        return true;
    }

    // A call's result, made from the arguments on top of the stack: it may
    // keep them, so it holds them. `callable_below`: the callable stays under
    // the arguments and is replaced (REDUCE); otherwise both are popped (NEWOBJ).
    bool call(bool callable_below) {
        Node args = kAtom, callable = kAtom, result = kAtom;
        if (!pop(args)) return false;
        if (!callable_below && !pop(callable)) return false;
        if (callable_below && above_mark() == 0) return false;
        if (!fresh(result)) return false;
        hold(result, args);
        if (callable_below)
            stack_.back() = result;
        else
            stack_.push_back(result);
        return true;
    }

    bool atom() {
        stack_.push_back(kAtom);
        return true;
    }

    bool memo_index(int width, std::uint32_t& index) {
        std::uint64_t value = 0;
        if (!number(width, value)) return false;
        index = static_cast<std::uint32_t>(value);
        return true;
    }

    bool get(int width) {
        std::uint32_t index = 0;
        Node node = kAtom;
        if (!memo_index(width, index) || !memo_.get(index, node)) return false;
        stack_.push_back(node);
        return true;
    }

    bool put(int width) {
        std::uint32_t index = 0;
        if (!memo_index(width, index) || above_mark() == 0) return false;
        memo_.put(index, stack_.back());
        return true;
    }

    bool tuple_of(std::size_t count) {
        if (above_mark() < count) return false;
        return container_of(stack_.size() - count);
    }

    // One opcode; false where the pickle ends or the unpickler would fail.
    bool step() {
        std::uint64_t start = 0, ignored = 0;
        if (!take(1, start)) return false;
        switch (data_[start]) {
            case '.': {  // STOP
                Node top = kAtom;
                if (!pop(top)) return false;
                result_.complete = true;
                return false;
            }
            case 0x80:  // PROTO
                return take(1, ignored);
            case 'c':  // GLOBAL: module and name, each on a line
                return line() && line() && atom();
            case 'N':   // NONE
            case 0x88:  // NEWTRUE
            case 0x89:  // NEWFALSE
                return atom();
            case 'K':  // BININT1
                return take(1, ignored) && atom();
            case 'M':  // BININT2
                return take(2, ignored) && atom();
            case 'J':  // BININT
                return take(4, ignored) && atom();
            case 'G':  // BINFLOAT
                return take(8, ignored) && atom();
            case 'X':  // BINUNICODE
                return counted(4) && atom();
            case 'U':   // SHORT_BINSTRING
            case 0x8a:  // LONG1
                return counted(1) && atom();
            case 'Q': {  // BINPERSID: a storage made from an id
                Node id = kAtom;
                return pop(id) && atom();
            }
            case ')':  // EMPTY_TUPLE
                stack_.push_back(kEmptyTuple);
                return true;
            case ']':   // EMPTY_LIST
            case '}':   // EMPTY_DICT
            case 0x8f:  // EMPTY_SET
                return empty_container();
            case '(':  // MARK
                marks_.push_back(stack_.size());
                return true;
            case 't': {  // TUPLE
                std::size_t from = 0;
                return pop_mark(from) && container_of(from);
            }
            case 0x85:  // TUPLE1
                return tuple_of(1);
            case 0x86:  // TUPLE2
                return tuple_of(2);
            case 0x87:  // TUPLE3
                return tuple_of(3);
            case 'a':  // APPEND
            case 'b':  // BUILD
                return fill_top(1);
            case 's':  // SETITEM
                return fill_top(2);
            case 'e':  // APPENDS
            case 'u':  // SETITEMS
                return fill_from_mark();
            case 'R':  // REDUCE
                return call(true);
            case 0x81:  // NEWOBJ
                return call(false);
            case 'h':  // BINGET
                return get(1);
            case 'j':  // LONG_BINGET
                return get(4);
            case 'q':  // BINPUT
                return put(1);
            case 'r':  // LONG_BINPUT
                return put(4);
            default:  // an opcode the unpickler refuses
                return false;
        }
    }

    // ---- the longest chain --------------------------------------------------------

    // Whether a chain of more than the bound containers, each holding the
    // next, may run through the graph, now that every container holds all it
    // will. Containers that hold one another in a cycle (strongly connected,
    // found by Tarjan's algorithm, depth first) are taken as a chain of all
    // of them, the longest a chain through them can be; between such groups
    // the graph has no cycles, and the longest chain down from each group is
    // known once the groups it holds are done. A path of the depth-first
    // pass is itself a chain: it never holds more than the bound.
    bool deeper_than_bound() {
        const std::size_t nodes = height_.size();
        std::vector<std::uint32_t> order(nodes, 0), low(nodes, 0);  // 0: not reached yet
        std::vector<std::uint8_t> done(nodes, 0);                   // its group's height is known
        done[kAtom] = done[kEmptyTuple] = 1;
        std::vector<Node> open;  // reached, its group not done yet
        struct Frame {
            Node node;
            std::uint32_t edge;  // the next edge to follow, + 1; 0 when all are followed
        };
        std::vector<Frame> path;
        std::uint32_t reached = 0;
        auto reach = [&](Node node) {
            order[node] = low[node] = ++reached;
            open.push_back(node);
            path.push_back({node, first_[node]});
        };
        for (Node root = kEmptyTuple + 1; root < nodes; ++root) {
            if (order[root] != 0) continue;
            reach(root);
            while (!path.empty()) {
                Frame& frame = path.back();
                const Node node = frame.node;
                if (frame.edge != 0) {
                    const Edge edge = edges_[frame.edge - 1];
                    frame.edge = edge.next;
                    if (done[edge.child]) continue;
                    if (order[edge.child] != 0) {
                        low[node] = std::min(low[node], order[edge.child]);
                        continue;
                    }
                    if (path.size() >= bound_) return true;
                    reach(edge.child);
                    continue;
                }
                path.pop_back();
                if (!path.empty()) low[path.back().node] = std::min(low[path.back().node], low[node]);
                if (low[node] == order[node] && group_too_deep(node, open, done)) return true;
            }
        }
        return false;
    }

    // Closes the group of containers in `open` from `first` on: its height is
    // its size plus the height of the tallest group one of them holds.
    bool group_too_deep(Node first, std::vector<Node>& open, std::vector<std::uint8_t>& done) {
        const std::size_t start =
            static_cast<std::size_t>(std::find(open.rbegin(), open.rend(), first).base() - open.begin()) - 1;
        const std::size_t size = open.size() - start;
        unsigned below = 0;
        for (std::size_t i = start; i < open.size(); ++i)
            for (std::uint32_t e = first_[open[i]]; e != 0; e = edges_[e - 1].next)
                if (done[edges_[e - 1].child])
                    below = std::max<unsigned>(below, height_[edges_[e - 1].child]);
        if (size + below > bound_) return true;
        for (std::size_t i = start; i < open.size(); ++i) {
            height_[open[i]] = static_cast<std::uint16_t>(size + below);
            done[open[i]] = 1;
        }
        open.resize(start);
        return false;
    }

    struct Edge {
        Node child;
        std::uint32_t next;  // the parent's previous edge, + 1; 0 for its first
    };

    const unsigned char* data_;
    std::uint64_t size_, at_ = 0;
    std::uint16_t bound_;
    PickleNesting result_;
    std::vector<Node> stack_;
    std::vector<std::size_t> marks_;  // stack sizes at each mark
    Memo memo_;
    std::vector<std::uint16_t> height_;  // per node: the containers it nests, as known so far
    std::vector<std::uint32_t> first_;   // per node: its last edge, + 1; 0 for none
    std::vector<Edge> edges_;
};

}  // namespace

PickleNesting scan_pickle_nesting(const unsigned char* data, std::uint64_t size, std::size_t bound) {
    return Scan(data, size, bound).run();
}

}  // namespace qv::runtime
