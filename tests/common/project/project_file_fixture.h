#pragma once
#include "tests/support/project_file_fixture.h"
