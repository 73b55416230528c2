#pragma once
#include "tests/support/sqlcipher_cli.h"
