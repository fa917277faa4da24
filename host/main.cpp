#include "common/log.h"

int main() {
  omb::logInit({.prefix = "host"});
  omb::logLine("被控端启动");
  return 0;
}
