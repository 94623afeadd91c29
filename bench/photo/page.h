// The page both photo benchmarks read: n text boxes as a recogniser would find them.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "ocr/ocr.h"

namespace quillfort::bench {

// A page of n boxes: rows of a word and a value, one row in ten a field label.
inline std::vector<quillfort::ocr::TextBox> pageOf(int n) {
  const char* labels[] = {"Username", "Password", "Website", "Notes", "Title"};
  const char* words[] = {"Settings", "Edit", "Share", "Created", "Modified", "Folder", "Tags"};
  std::mt19937 rng(3);
  std::vector<quillfort::ocr::TextBox> out;
  for (int i = 0; out.size() < static_cast<size_t>(n); i++) {
    const int y = 20 + (i % 60) * 30, x = (i / 60) * 600;
    quillfort::ocr::TextBox l, v;
    l.Rect = {{x + 10, y}, {x + 150, y + 22}};
    l.Reading.Text = quillfort::ocr::runesOf(i % 10 == 0 ? labels[(i / 10) % 5] : words[rng() % 7]);
    v.Rect = {{x + 170, y}, {x + 170 + static_cast<int>(rng() % 300), y + 22}};
    v.Reading.Text = quillfort::ocr::runesOf("value " + std::to_string(rng()));
    out.push_back(std::move(l));
    if (out.size() < static_cast<size_t>(n)) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace quillfort::bench
