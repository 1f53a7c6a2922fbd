// body_files.h: what a body capture keeps per flow outside the flow record: its two body files
// in the temp folder and its held segments (pool blocks). Given back when the flow table
// releases the record (release hooks, see HookReadersToFlowTable) and when a capture ends.
#pragma once

#include "engine/analysis/flow_table.h"

namespace qm {

// Frees the flow's held segments and deletes its two body files, once per use of the record
// (filesCleaned). The release hook of one record.
void RemoveBodyFiles(FlowRecord* flow) noexcept;

// RemoveBodyFiles for every record of the table: held segments are freed record by record, but
// the temp folder is read once and only the body files that exist are deleted. The release
// hook of a flow table reset.
void RemoveAllBodyFiles() noexcept;

// Path of a flow's body file in the temp folder: "%06d.gz" or "%06d.dechunked.gz". The text
// lives in a buffer reused by the next call.
const char* BodyFilePath(int flowNumber, bool dechunked) noexcept;

}  // namespace qm
