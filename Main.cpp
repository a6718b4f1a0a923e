#include <cstdio>

int main(int, char**)
{
  printf("\nCorvane: ambient light for Linux TV receivers\n"
         "grabber, light server and light controllers, protocol version 5\n\n");
  return 0;
}
