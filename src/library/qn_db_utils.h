#pragma once
// The library lookups of the client protocol: the path of a resource id, and
// whether the thumbnail generator has marked a resource's thumbnail as made.
//
// Threads: any number of client connection threads at once. Each call fetches
// the database service from the registry, builds its own one-use statement and
// holds the library lock shared only around the query, so lookups run beside
// each other and wait only for a writer. Failures are an empty path or false,
// each with one ERROR line.

#include <string>

// The path of the t_resources row whose id is `id`; empty when there is none
// or the lookup fails (a row whose path is not TEXT also gives empty, silently).
std::string GetFileFromId(unsigned long long id);

// True when the row of `id` holds a non-zero INTEGER in bigThumbGenerated
// (`big`) or smallThumbGenerated. Reads the library flag only, not the disk.
bool thumbExists(long long id, bool big);
