// The user's preferences: small front-end settings that outlive projects (what the user has
// seen, switches of the single-line view, display size, whether automatic saving is off) and
// the filters last chosen in the front end's lists. The project service reads and writes them
// as one object in `preferences.json`; these functions give its shape and update rules and hold
// no state. Update refusals are kind-1 apperr::Error; reading never fails.
#pragma once

#include "project/document.h"

namespace project {

// The normalised preferences of whatever the file holds (or null): tour_seen_version,
// sld_goose_layer and sld_readers_layer (0 unless stored as integers), sld_sbo_steps,
// display_size, autosave_off and whats_new_seen when stored as integers, list_filters (cleaned),
// tour_version 1. Ranges are not applied to stored values.
ObjectPtr Preferences(const Value& stored);

// The object to store after applying a change to the stored value: the change's integer keys
// checked against their ranges and set, its list_filters merged. tour_version is not stored.
ObjectPtr UpdatePreferences(const Value& stored, const Value& change);

// Whether the stored value's autosave_off is the integer 1.
bool AutoSaveOff(const Value& stored);

// The valid remembered lists of a value (at most 40, each with its valid filters among its first
// 16 entries).
ObjectPtr CleanListFilters(const Value& value);

// The current lists with the change's lists set over them (a named list is replaced whole);
// refuses invalid names, filters that would not survive cleaning, and more than 40 lists.
ObjectPtr MergeListFilters(const Object& current, const Value& change);

}  // namespace project
