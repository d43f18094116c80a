// The station health report: for every IED a list of check rows (reachable, data model,
// datasets, report settings, GOOSE on the device and on the wire, modes), a verdict per IED and
// for the station, and the GOOSE publishers heard that the SCD does not describe; its CSV and
// stand-alone HTML exports; and the ISO time texts the stale marking reads.
//
// Pure functions: no state, no locks; inputs are never changed, rows and reports are new.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acquisition/modes/modes.h"
#include "pyjson/value.h"

namespace acquisition::health {

using modes::Sessions;
using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// An instant with the offset of its zone from UTC (live mode passes the PC's local offset).
struct ZonedTime {
  std::chrono::system_clock::time_point instant;
  int32_t offset_s = 0;
};

// ---- Rows and verdicts -----------------------------------------------------------------------

// A health row {area, item, result, message, observed_at, source, detail}; detail is always an
// object. The values are taken as they are (a shared text stays shared).
ObjectPtr Row(std::string_view area, Value item, std::string_view result, Value message,
              ObjectPtr detail, Value observed_at, std::string_view source);
// The worst of the results (ok < not_checked < warning < problem; other texts count as better
// than ok); "not_checked" for none.
std::string Worst(const std::vector<std::string>& results);
// The parts joined with "; ", the first character upper-cased, and a full stop.
std::string Sentence(const std::vector<std::string>& parts);
// The first character replaced by its simple upper-case mapping.
std::string UpperFirst(std::string_view text);

// The rows of one IED (session: its live session status, or null).
ListPtr IEDRows(const Object& ied, bool running, const Object* session, const Object& snapshot);
// The rows of a real IED while the station runs.
ListPtr RealRows(const Object& ied, const Object* session);
// The goose_wire rows of the GOOSE messages this IED publishes.
ListPtr WireRows(const Object& ied, const Object& snapshot);
// Adds `stale` to every row: true for a mode row observed more than 30 s before now.
void MarkStale(List& rows, std::chrono::system_clock::time_point now);
// The report: {verdict, summary, ieds, unknown, unknown_note, running, checked_at}.
ObjectPtr BuildHealth(const List& ieds, bool running, const Sessions& sessions,
                      const Object& snapshot, ZonedTime now);
// "YYYY-MM-DDTHH:MM:SS+HH:MM" in the instant's own zone (":SS" added for an offset with
// seconds); the fraction of a second is dropped.
std::string ISOSeconds(ZonedTime t);

// ---- Model, datasets and report settings -----------------------------------------------------

ListPtr ModelRows(const Object* comparison, const Value& observed_at);
ListPtr ReportSettingRows(const Object& ied, const Object* rcbs);
// The display text of a true value, else "(none)".
std::string OrNone(const Value& v);

// ---- GOOSE -----------------------------------------------------------------------------------

ListPtr DeviceGocbChecks(const Object& ied, const Object* read);
ObjectPtr WireCheck(const Object& watch, const Object& snapshot);
struct Unknown {
  ListPtr publishers;
  std::string note;
};
Unknown UnknownPublishers(const Object& snapshot);
// Whether two values name one reference ("." and "$" alike; false-like values are empty).
bool SameReference(const Value& a, const Value& b);

// ---- Modes -----------------------------------------------------------------------------------

ListPtr ModeRows(const Object& ied, const Object* read);
bool ContainsKey(const Value& container, std::string_view key);

// ---- Exports ---------------------------------------------------------------------------------

// The CSV text: a header line and one line per check row, every line ending in LF.
std::string CSVText(const Object& report);
// The text as one CSV field (quoted when it holds a comma, quote, CR or LF).
std::string CSVField(std::string_view text);
// The stand-alone HTML page of the report; every text is escaped.
std::string HTMLReport(const Object& report, std::string_view title, std::string_view run);
std::string HTMLEscape(std::string_view text);

// ---- Time texts ------------------------------------------------------------------------------

struct ParsedTime {
  std::chrono::sys_time<std::chrono::microseconds> instant;
  bool has_zone = false;
};
// The ISO 8601 subset that datetime.fromisoformat of Python 3.11 accepts: calendar and week
// dates, an optional time with a fraction and a zone designator. Without a zone the time is
// read as UTC.
std::optional<ParsedTime> FromISOFormat(std::string_view text);
// The age in microseconds of a time text with a zone designator at now (negative in the
// future); nullopt for anything else.
std::optional<int64_t> AgeMicros(const Value& v, std::chrono::system_clock::time_point now);

}  // namespace acquisition::health
