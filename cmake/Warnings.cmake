# Warning flags shared by every target of the project (not by third-party code).
add_library(pellux_warnings INTERFACE)
target_compile_options(pellux_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2 -Wno-missing-field-initializers)
if(PELLUX_WERROR)
  target_compile_options(pellux_warnings INTERFACE -Werror)
endif()
