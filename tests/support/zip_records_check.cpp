// Prints what check_zip_records finds in a file, mapped into memory, so
// that a sparse file of several gigabytes costs only the pages of its
// headers: "stored", "no directory" or "refused: RECORD FAULT".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "qv/runtime/zip_records.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDONLY);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size == 0) return 2;
    void* data = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return 2;
    using Verdict = qv::runtime::ZipRecords::Verdict;
    const qv::runtime::ZipRecords records = qv::runtime::check_zip_records(
        static_cast<const unsigned char*>(data), static_cast<std::uint64_t>(status.st_size));
    if (records.verdict == Verdict::stored) std::printf("stored\n");
    if (records.verdict == Verdict::no_directory) std::printf("no directory\n");
    if (records.verdict == Verdict::refused)
        std::printf("refused: %s %s\n", records.record.c_str(), records.fault.c_str());
    return 0;
}
