// Decoding outside the program's process. A picture file is decoded by a small helper program
// started for each open: the program opens the file itself (a regular file only), hands the
// open descriptor to the helper and gets the dibs back: copied straight out of the helper's
// memory (process_vm_readv, where the system allows it: the helper's huge pages make that
// cheaper than shared memory's small ones), else through shared memory (memfd) that becomes
// their pixel blocks without a copy. The helper closes every other descriptor, sets
// kernel limits (address space, CPU time, files, core dumps), forbids new privileges and, with a
// seccomp filter, every system call that could open a file, reach the network or start a
// process. A helper that crashes, is killed by a limit, stalls past its time or answers with
// anything malformed costs only that file.
//
// The answer is one message on a socket pair: an IsolatedAnswer with the dibs' headers and their
// addresses in the helper, or one memfd per dib. Where the pixels are copied out, a decoder that
// finishes its rows in order has them handed on in bands while it goes on, so the helper holds a
// few bands instead of the picture (isolation_internal.h). The program trusts none of it: sizes,
// offsets and the headers are checked against the limits and the memfd's real size; copied pixels
// are the program's own once copied, shared memory is used only after the helper has ended (so
// nothing can change it any more).
//
// Test switches: the environment variable PIXMORA3_HELPER_TEST holds comma-separated items
// fault=crash|stall|spin|spin-after-size|hog|answer-...|band-... (a helper that misbehaves on
// purpose),
// fault=stop (the helper stops itself with SIGSTOP), cpu=SECONDS and mem=MIB (the helper's
// limits), wall=MS (how long the program waits at most), idle=MS (how long for a helper that
// does not run),
// copy=0 (shared memory only) or copy=refused (the copy fails as where the system denies it).
// PIXMORA3_HELPER_DIR names the folder that holds the helper programs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pixmora3.h"

namespace pixmora {

// The imaging library's helper program, installed beside the library.
inline constexpr const char* kDecodeHelperName = "pixmora3-decode";

// What a helper program does with the file it is handed: fills out[0 .. dibCount) (each empty on
// entry) and returns true, or returns false with every dib empty and, where it can say why, a
// German reason in *error.
using HelperJobFn = bool (*)(int fd, long long bytes, dib* out, std::string* error);
struct IsolatedJob {
    const char* helper; // file name of the helper program
    const char* name;   // the job's name, the helper's first argument
    int dibCount;       // 1 or 2
    HelperJobFn run;    // the job itself, run inside the helper
};

enum class IsolatedResult { Ok, Refused, Cancelled };

// Runs job on the open regular file fd (bytes long) in a new helper process. Ok: out[0 ..
// job.dibCount) hold the dibs, owned by the caller. Otherwise every dib of out is empty. While it
// waits it calls platform::KeepWaiting; false from it ends the helper (Cancelled). On Refused,
// *error (when given) holds the job's reason, or stays empty when the helper gave none (it
// crashed, ran out of a limit, or answered with rubbish).
IsolatedResult DecodeIsolated(const IsolatedJob& job, int fd, long long bytes, dib* out,
                              std::string* error = nullptr);

// The helper program's main: checks that it was started by DecodeIsolated, sandboxes itself,
// runs the job and answers. Returns the exit code (it does not return after a good answer).
int RunHelper(int argc, char** argv, const IsolatedJob& job);

// The picture job of OpenDib, and its decoding without a helper (the open benchmark's baseline).
const IsolatedJob& PictureJob();
bool DecodePictureFile(int fd, long long bytes, dib& d);

// Called by AllocDib with the size a file declares, before its pixel memory is taken; the helper
// tightens its limits there. nullptr: nothing is called.
using PictureSizeHook = void (*)(std::int64_t width, std::int64_t height, int bitsPerPixel);
void SetPictureSizeHook(PictureSizeHook hook);
void NotePictureSize(std::int64_t width, std::int64_t height, int bitsPerPixel);
// Called by a decoder once picture rows [firstRow, firstRow + rows) (from the top) of d are final
// and will not be written again; the helper hands them on while the rest is decoded. Optional:
// rows never noted are handed on with the answer.
using RowsDoneHook = void (*)(const dib& d, std::int32_t firstRow, std::int32_t rows);
void SetRowsDoneHook(RowsDoneHook hook);
void NoteRowsDone(const dib& d, std::int32_t firstRow, std::int32_t rows);
// Called by a decoder that gathers finished parts of the picture in a buffer of its own
// (OrientedRows) once rows [firstRow, firstRow + rows), columns [firstCol, firstCol + cols) of d
// are final. Their pixels are not in d but in `pixels`: picture row firstRow + i's at pixels +
// i * stride. True when they were taken (the helper has handed them to the program before
// returning): the buffer may then be reused, and that part of d stays unwritten. False: nobody
// takes blocks (any more), and the decoder writes them into d itself.
using BlockDoneHook = bool (*)(const dib& d, std::int32_t firstRow, std::int32_t rows,
                               std::int32_t firstCol, std::int32_t cols, const std::uint8_t* pixels,
                               std::size_t stride);
void SetBlockDoneHook(BlockDoneHook hook);
bool NoteBlockDone(const dib& d, std::int32_t firstRow, std::int32_t rows, std::int32_t firstCol,
                   std::int32_t cols, const std::uint8_t* pixels, std::size_t stride);
// True when a hook takes blocks: otherwise a decoder writes straight into d.
bool BlocksWanted();
// The CPU time a pixel of the format being decoded may take (the helper's budget); called before
// NotePictureSize. Without it the slowest format's rate holds.
void NoteDecodeCost(double nanosPerPixel);

} // namespace pixmora
