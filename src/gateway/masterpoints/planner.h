// Planning new points of the SCADA master's list: one typed point, a run of points of one
// type, or ticked received values. Each new point passes the point rules, may not share a cell
// with the current list or the batch, and gets the next free id. Nothing is saved here; the
// answer carries the whole batch only when every row is fine. Pure functions, safe from any
// thread; a Planner belongs to the one call that made it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/masterpoints/points.h"

namespace gateway::masterpoints {

inline constexpr int64_t kMaxRun = 1000;

class Planner {
 public:
  Planner(std::string_view protocol, const List& current);
  // Plans one point: the normalised point (possibly null) and the problem (empty when planned).
  Checked Add(const Value& point);

 private:
  std::string ByWhom(size_t position) const;

  std::string protocol_;
  Use use_;
  std::vector<std::string> names_;
  int64_t next_ = 1;
};

// "Row N: problem", or empty for an empty problem.
std::string RowProblem(int64_t number, const std::string& problem);
// One typed point as a row numbered 1, its problem without a row prefix.
std::vector<Result> One(std::string_view protocol, const Value& point, const List& current);
// A run of count points of one type from the first address, each one type width further on.
std::vector<Result> Range(std::string_view protocol, std::string_view type, int64_t first,
                          int64_t count, std::string_view base_name, const List& current);
// The ticked received values (by key) as planned points, in received order.
std::vector<Result> FromReceived(std::string_view protocol, const List& received,
                                 const List& ticked, const List& current);
// At least one row and no row with a problem.
bool OK(const std::vector<Result>& rows);
// {rows: [{number, point, problem[, cells]}], points: all points when OK else [], ok}.
ObjectPtr PlanJSON(const std::vector<Result>& rows);

}  // namespace gateway::masterpoints
