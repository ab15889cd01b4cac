#include "log/Log.h"

int main() {
  vorn::log::Write("Loading environment");
  vorn::log::Fatal("Error: serving is not built yet.");
}
