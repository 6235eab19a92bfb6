#pragma once
// The fast reader of the copy state, "state.json".
//
// Two readers read the file, each for a reason of its own:
//   - readWrittenState (here) reads the file in pieces straight into the
//     compact records, holding neither the whole text nor a document tree,
//     so that a start with a Job of a million files stays quick and small. It
//     takes only the form this program writes, the form nearly every start
//     finds.
//   - The general reader (parseJsonDocument and readState of
//     core/records_json.h, driven by CopyState::load) reads every other form:
//     it gives the errors of a damaged file, the rules for members and values
//     the program does not write, and the upgrade of older entries.
// On every file the fast reader takes, the two must give the same state.

#include <functional>
#include <map>
#include <string>

#include "core/copy_records.h"
#include "platform/env.h"

namespace brantel {

// The copy state's two maps, as CopyState keeps them: Job ID to whether its
// first pass is taken in, and Job ID to its records.
struct LoadedState {
  std::map<std::string, bool, std::less<>> initialized;
  std::map<std::string, CopyRecords, std::less<>> done;
};

// Reads file from its start in the form the program writes: objects of the
// known members ("initialized", "done", and a Stamp's four), each name once,
// integers without fraction or exponent, booleans, and strings of well-formed
// UTF-8 whose escapes are not surrogates. *taken tells whether the whole file
// was of that form; only then does *out hold its state. Returns the error of
// a failed read; a file of another form is no error.
Status readWrittenState(ReadableFile* file, LoadedState* out, bool* taken);

}  // namespace brantel
