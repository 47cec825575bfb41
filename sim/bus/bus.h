// The two-wire bus: SCL and SDA as wired-AND open-drain lines with
// pull-ups. Each attached party drives a line low or releases it; a line is
// high only while nobody drives it low. Every change of a resolved level is
// an edge at a virtual time, passed to every party and, on request, kept
// or handed on as it happens.
// The bus knows which party made each edge: a line falls when a party
// pulls it low and rises when the last party holding it lets go.
#ifndef HUMITRACE_SIM_BUS_BUS_H
#define HUMITRACE_SIM_BUS_BUS_H

#include <cstdint>
#include <vector>

#include "sim/bus/clock.h"

namespace sim {

enum class Line : std::uint8_t { scl = 0, sda = 1 };

// Who a party is, for telling whose edge broke a rule.
enum class Role : std::uint8_t { master, sensor, fault, other };
constexpr int kRoles = static_cast<int>(Role::other) + 1; // `other` the last

struct Edge {
    Ns time;
    Line line;
    bool level;
    Role by = Role::other; // whose edge it was
};

class Bus;

// Takes every edge as it happens: a waveform written as the run goes,
// which keeps nothing of the edges it has written.
class EdgeSink {
public:
    virtual void edge(const Edge &e) = 0;

protected:
    ~EdgeSink() = default;
};

class Party {
public:
    virtual ~Party() = default;
    // A resolved level changed. `scl`/`sda` are the new levels, `was_*`
    // the old ones; exactly one of them differs.
    virtual void on_lines(Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) = 0;
};

class Bus {
public:
    explicit Bus(Clock &clock) : clock_(clock) {}

    Clock &clock() { return clock_; }

    // Returns the handle a party drives the lines with; `watcher` (may be
    // null) is told of every edge.
    int attach(Party *watcher, Role role)
    {
        drives_.push_back({false, false});
        watchers_.push_back(watcher);
        roles_.push_back(role);
        return static_cast<int>(drives_.size()) - 1;
    }

    void drive(int who, Line line, bool low)
    {
        bool &d = line == Line::scl ? drives_[who].scl_low : drives_[who].sda_low;
        if (d == low)
            return;
        d = low;
        changed_by_[static_cast<int>(line)] = who;
        resolve();
    }

    // While parties are told of an edge: the handle of the party that made
    // it, and that party's role.
    int edge_by() const { return edge_by_; }
    Role role_of(int handle) const { return roles_[static_cast<std::size_t>(handle)]; }

    // Whether the party behind `handle` drives `line` low.
    bool holds(int handle, Line line) const
    {
        const Drive &d = drives_[static_cast<std::size_t>(handle)];
        return line == Line::scl ? d.scl_low : d.sda_low;
    }

    bool scl() const { return scl_; }
    bool sda() const { return sda_; }

    // Edge recording, off unless asked for: every edge kept, for whoever
    // reads them after the run (tests). A run of any length streams them
    // instead (null: none).
    void record(bool on) { recording_ = on; }
    const std::vector<Edge> &edges() const { return edges_; }
    void stream(EdgeSink *sink) { sink_ = sink; }

private:
    struct Drive {
        bool scl_low;
        bool sda_low;
    };

    // Applies drive changes one edge at a time, SCL first. A party that
    // reacts to an edge by driving a line is seen in the next round, so
    // every watcher sees single, consistent edges.
    void resolve()
    {
        if (resolving_)
            return;
        resolving_ = true;
        for (;;) {
            bool scl = level(Line::scl);
            if (scl != scl_) {
                change(Line::scl, scl);
                continue;
            }
            bool sda = level(Line::sda);
            if (sda != sda_) {
                change(Line::sda, sda);
                continue;
            }
            break;
        }
        resolving_ = false;
    }

    bool level(Line line) const
    {
        for (const Drive &d : drives_)
            if (line == Line::scl ? d.scl_low : d.sda_low)
                return false;
        return true;
    }

    void change(Line line, bool level)
    {
        bool was_scl = scl_, was_sda = sda_;
        (line == Line::scl ? scl_ : sda_) = level;
        edge_by_ = changed_by_[static_cast<int>(line)];
        if (recording_ || sink_) {
            Edge e{clock_.now(), line, level, edge_by_ < 0 ? Role::other : roles_[edge_by_]};
            if (recording_)
                edges_.push_back(e);
            if (sink_)
                sink_->edge(e);
        }
        for (Party *p : watchers_)
            if (p)
                p->on_lines(*this, scl_, sda_, was_scl, was_sda);
    }

    Clock &clock_;
    std::vector<Drive> drives_;
    std::vector<Party *> watchers_;
    std::vector<Role> roles_;
    int changed_by_[2] = {-1, -1};
    int edge_by_ = -1;
    bool scl_ = true;
    bool sda_ = true;
    bool recording_ = false;
    bool resolving_ = false;
    std::vector<Edge> edges_;
    EdgeSink *sink_ = nullptr;
};

} // namespace sim

#endif
