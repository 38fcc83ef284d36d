#include "report/line_matcher.h"

#include <gtest/gtest.h>
