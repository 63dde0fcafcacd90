// splicesort's transport: corvail's pipes and value batches, but a batch's
// values enter the pipe with vmsplice, which hands the pipe the writer's
// pages instead of copying them. The pages must not change until the reader
// has taken them: a parent's input stays untouched until both children have
// sent their results (so have read their halves), and a child ends right
// after its result is in the pipe, without freeing it.
#pragma once

#include <cstdint>
#include <span>

// The batch of send_values: the count written as usual (it lives on the
// stack), the values spliced; "vmsplice: ..." when that fails.
void splice_values(int fd, std::span<const std::int32_t> values);
