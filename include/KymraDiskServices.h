/* KymraDiskServices: the flash of USB meters, for programs on 32-bit Windows. Valid as C99 and as C++.
 *
 * NAMES. The DLL exports 22 undecorated stdcall functions. Two are called `open` and `close`, as the C library's are,
 * so this header gives all of them a prefix and the import library maps them back: kdsOpen is the export "open",
 * kdsGetMeterCount is "getMeterCount", and so on. With GetProcAddress, ask for the name without the prefix.
 *
 * ORDER OF CALLS.
 *
 *     kdsGetMeterCount -> kdsGetMeterDescription -+-> kdsOpen -> entries, raw flash -> kdsClose
 *                                                 +-> kdsUpload, kdsDownload (while no meter is open)
 *
 * One meter is open at a time. Every call is synchronous and none takes a lock: call from one thread at a time.
 * Unloading the DLL does not close the meter.
 *
 * PATHS. "EA:dir/name" is `name` in `dir` on partition A of disk E, and "EA:" is that partition's root. Letters and
 * names are case-sensitive, and a name has at most 16 characters. A path without the prefix starts from the directory
 * that kdsGetEntry listed last (at first, the root of the last partition). Texts are narrowed in the process's C
 * locale; keep to ASCII, which is the same in all of them.
 *
 * PULLED CABLES. A change to an entry that has answered KDS_OK is on the flash. An interrupted one is completed or
 * undone by the next kdsOpen. When an entry function loses the meter in the middle of its work, it closes the meter,
 * forgets the meters found and answers KDS_DEVICE_LOST. When it loses the meter while still looking for the entry, it
 * may answer the same and close nothing, as the raw functions always do. So after KDS_DEVICE_LOST call kdsClose, which
 * is harmless if the meter is closed, and start again with kdsGetMeterCount. A cable pulled in the middle of a transfer
 * can show as KDS_BUSY first. After either status a change may or may not have been made; after any other failure it
 * was not.
 *
 * NULL POINTERS answer KDS_BAD_ARGUMENT or false, except where a function says otherwise and for a buffer of 0 bytes.
 *
 * TRACE LOG. The library appends to KymraDiskServices.log: in the user's documents folder if kdsGetMeterCount is
 * called first, in the current directory if kdsOpenFile or kdsMultiply3 is.
 */
#ifndef KYMRA_DISK_SERVICES_H
#define KYMRA_DISK_SERVICES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define KDS_CALL __stdcall
#else
#define KDS_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KdsStatus;

enum {
    KDS_OK = 0,
    KDS_BUSY = 1,              /* The entry is in use, or a transfer began and did not complete. */
    KDS_BAD_ARGUMENT = 2,      /* Also a text that cannot be narrowed, and a file's path that ends in "/" or "..". */
    KDS_NOT_FOUND = 3,         /* No such disk, mounted partition or entry; the end of a listing. */
    KDS_EXISTS = 4,            /* The name is taken. */
    KDS_READ_ONLY = 5,         /* The partition cannot be written. */
    KDS_OUT_OF_RANGE = 6,      /* A page or length beyond the flash. */
    KDS_NOT_A_FILE = 7,        /* The path names a directory. */
    KDS_NOT_A_DIRECTORY = 8,   /* The path does not lead to a directory. */
    KDS_CHECKSUM_MISMATCH = 9, /* A sector or raw page is damaged, or was never written. */
    KDS_INCONSISTENT = 10,     /* The partition's structure is damaged. */
    KDS_NO_MEMORY = 11,
    KDS_NOT_SUPPORTED = 12, /* From reading and writing: a name of more than 16 characters, or a misplaced ':'. */
    KDS_DEVICE_LOST = 14,   /* Also any other input/output failure. */
    KDS_NO_SPACE = 15,
    KDS_NOT_OPEN = 16, /* No meter is open. */
    KDS_BEYOND_END = 17,
    KDS_NOT_EMPTY = 18,
    KDS_ACCESS_DENIED = 19 /* By an entry's attributes. */
};

/* ---- Finding meters ---- */

/* In characters. */
enum {
    KDS_VENDOR_WIDTH = 8,
    KDS_PRODUCT_WIDTH = 16,
    KDS_REVISION_WIDTH = 4,
    KDS_SERIAL_WIDTH = 16,
    KDS_MAX_DRIVES = 8
};

/* Looks for the connected meters afresh and answers how many there are. */
uint32_t KDS_CALL kdsGetMeterCount(void);

/* Describes one of the meters last counted, 0 first. False, with nothing written, when there is no such meter.
 * The four texts are fixed-width fields padded with zeros: ONE THAT FILLS ITS FIELD HAS NO TERMINATOR. So is `drives`,
 * which receives the meter's drive letters; `driveCount` counts them all, even beyond the eight that fit. */
bool KDS_CALL kdsGetMeterDescription(uint32_t index, wchar_t vendor[KDS_VENDOR_WIDTH],
                                     wchar_t product[KDS_PRODUCT_WIDTH], wchar_t revision[KDS_REVISION_WIDTH],
                                     wchar_t serial[KDS_SERIAL_WIDTH], uint16_t* vendorId, uint16_t* productId,
                                     uint8_t* driveCount, wchar_t drives[KDS_MAX_DRIVES]);

/* ---- Opening and closing ---- */

/* kdsOpenFile under the path's first character: kdsOpen(L"E") opens the meter in drive E as disk E. */
bool KDS_CALL kdsOpen(const wchar_t* path);

/* Opens a meter or an image as the disk `letter` (of which the low 8 bits count; 255 is refused) and mounts its
 * partitions. A partition that cannot be mounted stays closed, and the answer is still true.
 * A path of one character is a drive, which stays locked until kdsClose. Any longer path, L"E:" too, is an image file
 * as kdsUpload delivers it; only the low 8 bits of its characters count.
 * False while a meter is open, which stays so. False too when `letter` is the path's first character and the last
 * kdsGetMeterCount found no meter: open an image under another letter. A drive that another program holds is tried
 * for some seconds. */
bool KDS_CALL kdsOpenFile(const wchar_t* path, wchar_t letter);

/* Closes the meter and unlocks its drive. True also when none was open, and when it was lost: see kdsMultiply3. */
bool KDS_CALL kdsClose(void);

/* Answers KDS_DEVICE_LOST, once, after a lost meter was closed. Otherwise 3 * x, wrapping around. */
int32_t KDS_CALL kdsMultiply3(int32_t x);

typedef void(KDS_CALL* KdsProgressCallback)(int32_t percent);

/* The callback hears the progress of reading, writing, removing, kdsUpload and kdsDownload, on the calling thread, and
 * must not call the library. It hears only changes, even from one operation to the next, and a value can be lower than
 * the one before. An exception that it throws is dropped. Null switches it off. */
void KDS_CALL kdsSetProgressCallback(KdsProgressCallback callback);

/* ---- Files and directories ----
 * Without an open meter these answer KDS_NOT_OPEN, except that kdsCreateEntry and kdsRemoveEntry answer KDS_NOT_FOUND
 * and kdsGetEntry with a path KDS_NOT_A_DIRECTORY. */

enum { KDS_NAME_WIDTH = 16 };
enum { KDS_KIND_FILE = 1, KDS_KIND_DIRECTORY = 2 };
enum { KDS_ATTRIBUTE_READ = 1, KDS_ATTRIBUTE_WRITE = 2 };

/* Lists a directory: its path gives the first entry, and L"" each further one until KDS_NOT_FOUND. Another
 * kdsGetEntry with a path, or kdsSwapEntries, ends the listing. A path that is no directory, even one that names
 * nothing or lies in a partition that is not mounted, answers KDS_NOT_A_DIRECTORY. The outputs are written only with
 * KDS_OK.
 * `name` is always terminated, so A NAME OF 16 CHARACTERS LOSES ITS LAST. A directory's size is 32 for each entry. */
KdsStatus KDS_CALL kdsGetEntry(const wchar_t* path, wchar_t name[KDS_NAME_WIDTH], uint8_t* kind, uint8_t* attributes,
                               uint32_t* size);

/* Reads exactly `size` bytes from `offset` on, or nothing (KDS_BEYOND_END) when the file has fewer. */
KdsStatus KDS_CALL kdsReadEntry(const wchar_t* path, void* buffer, uint32_t offset, uint32_t size);

/* Writes from the start of the file, which is created if it is missing. A LONGER FILE IS NOT SHORTENED: remove it
 * first. Creating and writing are two changes, so a failed first write can leave the new file empty. */
KdsStatus KDS_CALL kdsWriteEntry(const wchar_t* path, const void* data, uint32_t size);

/* Creates a directory, in one that exists. */
KdsStatus KDS_CALL kdsCreateEntry(const wchar_t* path);

/* Removes a file or an empty directory. */
KdsStatus KDS_CALL kdsRemoveEntry(const wchar_t* path);

/* Renames a file or directory where it is: `newName` is a name, not a path. */
KdsStatus KDS_CALL kdsRenameEntry(const wchar_t* path, const wchar_t* newName);

/* Two entries of one directory exchange their names, in one change: the safe way to replace a file. KDS_ACCESS_DENIED
 * when their directories differ. */
KdsStatus KDS_CALL kdsSwapEntries(const wchar_t* pathA, const wchar_t* pathB);

/* ---- Raw flash ----
 * `name` begins with the open disk's letter, else the answer is KDS_NOT_FOUND. A page has 264, 528 or 1056 bytes: one,
 * two or four sectors, each an 8-byte header and a 256-byte payload. */

enum { KDS_RAW_PAGE_SIZE = 1056, KDS_RAW_PAGE_DATA_SIZE = 1054 };

KdsStatus KDS_CALL kdsDiskInfo(const wchar_t* name, uint32_t* pageCount, uint32_t* pageSize);

/* The second character of `name` is the partition's letter. A partition whose mount failed answers the status of that
 * mount, with its sector count and no free sectors: KDS_NOT_FOUND for one that cannot be mounted at all, because it is
 * not formatted, is of another type or reaches past the flash. */
KdsStatus KDS_CALL kdsPartitionInfo(const wchar_t* name, uint32_t* sectorCount, uint32_t* freeSectors);

/* The page behind the partition that the table lists last (0 without partitions); KDS_NOT_FOUND when none is left. */
KdsStatus KDS_CALL kdsFirstRawPageNumber(const wchar_t* name, uint32_t* page);

/* Reads `length` bytes, at most the page size, of the payloads of the sectors from the page on. The headers are left
 * out, so a whole page size reaches into the next page. */
KdsStatus KDS_CALL kdsReadRawBlock(const wchar_t* name, uint32_t page, void* buffer, uint32_t length);

/* These two move one page through a buffer of KDS_RAW_PAGE_SIZE bytes, whose last two are the CRC-16/MODBUS of the
 * others, high byte first. kdsWriteRawPage stores it in the caller's buffer; kdsReadRawPage delivers the page even when
 * it answers KDS_CHECKSUM_MISMATCH. On a flash with smaller pages both answer KDS_DEVICE_LOST.
 * They address the chip's own pages, BYPASSING THE ROTATION that spreads wear, and nothing keeps them from overwriting
 * a partition. */
KdsStatus KDS_CALL kdsReadRawPage(const wchar_t* name, uint32_t page, void* buffer);
KdsStatus KDS_CALL kdsWriteRawPage(const wchar_t* name, uint32_t page, void* buffer);

/* ---- Whole images ----
 * An image is the flash, page after page. `drive` begins with the drive's letter. Both answer false while a meter is
 * open or when the last kdsGetMeterCount found none, and both stop with false at the first transfer that fails. */

/* Copies an image TO THE METER, replacing all it holds; after a failure the meter holds parts of both, so repeat it.
 * THE THIRD ARGUMENT IS IGNORED: `image` must have the size that kdsUpload reports. */
bool KDS_CALL kdsDownload(const wchar_t* drive, const void* image, uint32_t ignored);

/* Copies the flash FROM THE METER. With a null `image` it only stores in `size` how large the buffer must be; with an
 * image, `size` is neither read nor written and may be null. */
bool KDS_CALL kdsUpload(const wchar_t* drive, void* image, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif
