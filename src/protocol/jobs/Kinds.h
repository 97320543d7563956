#pragma once

// Every kind of long job of the reader, one line each: its traits describe its parameters,
// items and result once; the family's encoding, its checks and the fuzzing go by this list.
#include "protocol/jobs/CompareJob.h"
#include "protocol/jobs/ContentJob.h"
#include "protocol/jobs/HashJob.h"
#include "protocol/jobs/NextDataJob.h"
#include "protocol/jobs/SearchJob.h"

#define MORVANE_JOB_KINDS(X)                                                                                           \
    X(protocol::jobs::SearchJob)                                                                                       \
    X(protocol::jobs::HashJob)                                                                                         \
    X(protocol::jobs::CompareJob)                                                                                      \
    X(protocol::jobs::ContentJob)                                                                                      \
    X(protocol::jobs::NextDataJob)
