// corvail's transport: the two-pipe link of tree/pipe_link.h, its value
// batches written into the pipes with write (send_values).
#pragma once

#include "tree/pipe_link.h"
