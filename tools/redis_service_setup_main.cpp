// RedisServiceSetup <install|uninstall> <base folder>: installs or removes the Redis service of
// <base folder>/Redis/.
#include "tools/redis_service_setup.h"

int main(int argc, char** argv) { return tools::RedisServiceSetupMain(argc, argv); }
