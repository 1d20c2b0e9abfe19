// quillet: the desktop client.
#include "ui/client.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    try {
        return quillet::Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "quillet: " << e.what() << "\n";
        return 1;
    }
}
