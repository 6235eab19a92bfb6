#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/status.h"

namespace brantel {

// The rule that keeps a Job's copies out of its own source: dst, where the
// copies land, must be neither src nor inside it at any depth; both paths
// are absolute and compared in style. Two paths without a relative path
// between them (different volumes) cannot nest. The error reads
// "destination cannot be inside source", whichever check applies the rule.
Status checkOutsideSource(std::string_view src, std::string_view dst,
                          PathStyle style = nativePathStyle());

// Normalises j in place (name, source, destination and extensions trimmed;
// the two folders cleaned by the platform's path rules) and checks it:
// required fields, the collision mode, a destination outside the source, and
// the extension list. Returns the first rule's error, empty when acceptable.
Status validateJob(Job& j, PathStyle style = nativePathStyle());

// Where a Job's two folders really are: their paths with links resolved
// (as given where that fails), and the identities of the folders they lead
// to, which also see through bind mounts and other second names that no
// link shows.
struct FolderPlace {
  std::string name;  // the Job's, for messages
  bool recursive = false;
  std::string source, destination;
  FileId sourceId;  // zero where the source cannot be looked up
  // The destination (when it exists) and every folder above it that can be
  // looked up, nearest first.
  std::vector<FileId> destinationChain;
  bool destinationExists = false;
  // Why the source, or the destination, could not be looked up (NotFound
  // when missing); ok when it was found.
  Status sourceLookup, destinationLookup;
};

// Resolves j's folders. Looks at the two folders and those above the
// destination only.
FolderPlace placeFolders(Env* env, const Job& j);
// A Job known by its folders' names alone (nothing is looked up).
FolderPlace namedPlace(const Job& j);

// The destination must not be the source or inside it at any depth, by name
// or by identity: "destination cannot be inside source".
Status checkOutsideSource(const FolderPlace& p);
// Whether what a lands in its destination is picked up by b's scan.
bool feeds(const FolderPlace& a, const FolderPlace& b);
// Whether places[0] closes a loop with the others, where each Job's copies
// land in the next one's source: "jobs would copy into each other: A → B →
// A".
Status checkLoops(const std::vector<FolderPlace>& places);

// The saving rule over both, for a Job's own place (placeFolders) and the
// others as given (running Jobs as their workers last found their folders,
// the rest by name), so that saving looks at no other Job's share.
Status checkFolders(const FolderPlace& own, std::vector<FolderPlace> others);

// The entries of a comma-separated extension list, each trimmed; empty
// entries (a doubled or trailing comma) are kept, as they stand for files
// without an extension.
std::vector<std::string> splitExtensions(std::string_view list);

// Trims ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string trimSpace(std::string_view s);

}  // namespace brantel
