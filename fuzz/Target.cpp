// One libFuzzer target: KIVO_FUZZ_ENTRY names the entry of Entries.h it
// feeds.
#include "fuzz/Entries.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A refusal's warning per input would be most of the run's work.
    log4cpp::Category::getRoot().setPriority(log4cpp::Priority::ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kivo::fuzz::KIVO_FUZZ_ENTRY(data, size);
}
