/*
 * Sets the three given fields; the others keep their defaults.
 */
#include "library/qn_resource_metadata.h"

QNResourceMetadata::QNResourceMetadata(int64_t rowidValue, const std::string& pathValue, int64_t mdTakenValue)
    : rowid(rowidValue), path(pathValue), mdTaken(mdTakenValue) {}
