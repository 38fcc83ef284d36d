#include "report/log_reader.h"

#include <gtest/gtest.h>
