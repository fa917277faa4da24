#include "common/log.h"

int main() {
  omb::logInit({.prefix = "viewer"});
  omb::logLine("控制端启动");
  return 0;
}
