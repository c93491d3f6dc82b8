#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int, char**) {
  ::signal(SIGPIPE, SIG_IGN);
  std::fputs("molvar: no command is available yet\n", stderr);
  return 1;
}
