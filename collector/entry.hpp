// The process entry: dispatch of the first argument and the exit paths.
#pragma once

namespace qx::collector {

int main_entry(int argc, char** argv);

}  // namespace qx::collector
