// quillmesh_main.cpp: the command-line host of the engine.
#include <cstdio>
#include <cstring>

#include "engine/control/engine_module.h"
#include "tools/ctl.h"
#include "tools/replay.h"
#include "tools/run.h"

namespace {

int PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Quillmesh %s, web-content filter engine\n"
               "usage: quillmesh help\n"
               "       %s"
               "       %s"
               "       %s"
               "Engine: flow table of 32,768 conversations, block pool of 1 MiB for held\n"
               "segments, byte-string key maps for flows, users, domains and keywords.\n",
               qm::EngineVersion(), qm::RunUsage(), qm::CtlUsage(), qm::ReplayUsage());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    return PrintUsage(stdout);
  }
  if (std::strcmp(argv[1], "run") == 0) return qm::RunFilter(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "replay") == 0) return qm::RunReplay(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "ctl") == 0) return qm::RunCtl(argc - 2, argv + 2);
  std::fprintf(stderr, "quillmesh: unknown command \"%s\"\n", argv[1]);
  PrintUsage(stderr);
  return 2;
}
