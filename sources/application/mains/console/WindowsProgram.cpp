#include "sources/application/mains/console/ConsoleMain.h"

int main(int argc, char** argv)
{
    return KDS::ConsoleMain(argc, argv);
}
