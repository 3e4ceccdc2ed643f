#include "features/git/git_status.hpp"
#include "features/files/file_tree.hpp"
#include "host/app.hpp"
  #  include "app/setup.hpp"
