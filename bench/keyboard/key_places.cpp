// Prints the centre of every key the keyboard draws at the bottom of a window filling a
// WIDTH x HEIGHT screen, one "page label x y" a line, in screen pixels:
//
//   keyboard_key_places WIDTH HEIGHT
//
// pages: text-zh, text-en, symbols, numeric. Also "keyboard top Y" where the keyboard starts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keyboard/key_grid.h"

int main(int argc, char** argv) {
  using namespace nimbra::keyboard;
  if (argc != 3) {
    std::fprintf(stderr, "usage: keyboard_key_places WIDTH HEIGHT\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const Geometry geometry = plan_geometry(width, height);
  const int top = height - geometry.height;
  std::printf("keyboard top %d\n", top);
  struct PageName {
    const char* name;
    Layout layout;
    Page page;
    bool chinese;
  };
  for (const PageName& page : {PageName{"text-zh", Layout::text, Page::letters, true},
                               PageName{"text-en", Layout::text, Page::letters, false},
                               PageName{"symbols", Layout::text, Page::symbols, true},
                               PageName{"numeric", Layout::numeric, Page::numeric, false}}) {
    for (const PlacedKey& placed :
         place_keys(key_rows(page.layout, page.page, page.chinese), geometry)) {
      std::printf("%s %s %d %d\n", page.name, std::string(placed.key->label).c_str(),
                  placed.rect.x + placed.rect.width / 2,
                  top + placed.rect.y + placed.rect.height / 2);
    }
  }
  return 0;
}
