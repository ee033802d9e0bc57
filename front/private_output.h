#pragma once
// The program's own output channel, kept apart from descriptor 1.
//
// The preprocessor library that compiles load prints on descriptor 1 on its
// own. Rather than letting a library point the descriptor elsewhere behind the
// program's back while it compiles, the program decides for itself, once, at
// start: std::cout moves to a private copy of descriptor 1 (which still
// reaches the terminal, pipe or file the user gave), and descriptor 1 itself
// is pointed at /dev/null for whatever else writes there. Everything the
// program says through std::cout reaches the user exactly as before.
namespace korvo {

class PrivateOutput {
 public:
  // Makes the switch; when any step fails, nothing is changed.
  PrivateOutput();
  // Flushes std::cout and puts std::cout and descriptor 1 back as they were.
  ~PrivateOutput();
  PrivateOutput(const PrivateOutput&) = delete;
  PrivateOutput& operator=(const PrivateOutput&) = delete;

  // The private descriptor, or -1 when the switch was not made.
  int descriptor() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace korvo
