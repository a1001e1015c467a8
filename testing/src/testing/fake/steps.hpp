// The fakes' steps as tables: a step is one row, its name and what it does with its argument. Each
// fake holds a table of its own steps; the steps both fakes share are here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "testing/fake/script.hpp"

namespace fake {

// One step of a fake of type Fake.
template <class Fake>
struct StepRow {
  std::string_view name;
  void (*run)(Fake& fake, const std::string& arg);
};

// The row of the step so named, or none.
template <class Fake, std::size_t N>
const StepRow<Fake>* find_step(const StepRow<Fake> (&rows)[N], std::string_view name) {
  for (const auto& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

// How a fake writes a text event of its own kind, for the steps that print many of them.
using TextLine = std::function<std::string(std::string_view text)>;

// Runs one of the steps that behave alike in both fakes (stderr, exit, crash, garbage, bigline,
// flood, close-stdout, close-stdin, grandchild, slow-read, pipe-size, pause); false when the step is
// not one of them.
bool run_shared_step(const Step& step, const TextLine& text_line);

// Waits to be killed; the bound only keeps a stray fake from living on.
[[noreturn]] void pause_until_killed();

}  // namespace fake
