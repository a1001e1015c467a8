// korvel-desktop: the Korvel front end in a native window with the coding-agent bridge behind it.
#include "main/entry.hpp"

int main() { return korvel::korvel_desktop::main(korvel::shell::embedded_assets()); }
