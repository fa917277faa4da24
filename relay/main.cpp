#include "common/log.h"

int main() {
  omb::logInit({.prefix = "relay"});
  omb::logLine("relay: starting");
  return 0;
}
