#pragma once
// The library-type bits of a resource: which of the four virtual libraries a
// file belongs to. A root folder holds all four (15); a file whose extension
// maps to nothing has 0.

enum QNLibraryTypes : int {
  kQNLibraryTypeNone = 0,
  kQNLibraryTypeDocuments = 1,
  kQNLibraryTypePictures = 2,
  kQNLibraryTypeVideos = 4,
  kQNLibraryTypeMusic = 8,
  kQNLibraryTypeAll = 15,
};
