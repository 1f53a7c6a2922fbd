// body_files.h: what a body capture keeps per flow outside the flow record: its body keep in
// memory (body_keep.h), its held segments (pool blocks) and the two body file names in the temp
// folder, where bodies were written before they were kept in memory (files found there are
// removed). Given back when the flow table releases the record (release hooks, see
// HookReadersToFlowTable) and when a capture ends.
#pragma once

#include "engine/flow/flow_table.h"

namespace qm {

// Gives back the flow's body keep; frees its held segments and deletes its two body files, once
// per use of the record (filesCleaned). The release hook of one record.
void RemoveBodyFiles(FlowRecord* flow) noexcept;

// RemoveBodyFiles for every record of the table: every body keep given back, held segments are
// freed record by record, but the temp folder is read once and only the body files that exist are
// deleted. The release hook of a flow table reset.
void RemoveAllBodyFiles() noexcept;

// Path of a flow's body file in the temp folder: "%06d.gz" or "%06d.dechunked.gz". The text
// lives in a buffer reused by the next call.
const char* BodyFilePath(int flowNumber, bool dechunked) noexcept;

}  // namespace qm
