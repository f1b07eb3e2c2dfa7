/* Finds a meter, stores a file on its partition A, lists it, reads it back, and saves the whole flash as meter.img. */
#include <KymraDiskServices.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Prints at 25, 50, 75 and 100 only. The test for a positive value keeps 0 out, which is divisible
   by 25 as well. */
static void KDS_CALL ShowProgress(int32_t percent)
{
    if (percent > 0 && percent % 25 == 0)
        printf(" %d%%", (int)percent);
}

/* Ends the line that the caller began and the progress figures may have continued, then passes the
   outcome on as a bool. */
static bool Succeeded(KdsStatus status)
{
    if (status == KDS_OK)
        puts(" ok");
    else
        printf(" failed with status %d\n", (int)status);
    return status == KDS_OK;
}

/* The first meter's first drive letter, or 0. */
static wchar_t FindMeter(void)
{
    /* One character more than the fields have, since a full field is not terminated. */
    wchar_t vendor[KDS_VENDOR_WIDTH + 1] = {0}, product[KDS_PRODUCT_WIDTH + 1] = {0};
    wchar_t revision[KDS_REVISION_WIDTH + 1] = {0}, serial[KDS_SERIAL_WIDTH + 1] = {0};
    wchar_t drives[KDS_MAX_DRIVES + 1] = {0};
    uint16_t vendorId, productId;
    uint8_t driveCount;

    /* The count is tested first, so that meter 0 is described only when there is one. */
    if (kdsGetMeterCount() == 0 ||
        !kdsGetMeterDescription(0, vendor, product, revision, serial, &vendorId, &productId, &driveCount, drives))
        return 0;
    printf("Found %ls %ls %ls, serial %ls, as drive %ls\n", vendor, product, revision, serial, drives);
    return drives[0];
}

static bool List(const wchar_t* directory)
{
    wchar_t name[KDS_NAME_WIDTH];
    uint8_t kind, attributes;
    uint32_t size;
    KdsStatus status;

    printf("Listing %ls\n", directory);
    for (const wchar_t* path = directory; (status = kdsGetEntry(path, name, &kind, &attributes, &size)) == KDS_OK;
         path = L"")
        printf("  %-16ls %s, %lu bytes\n", name, kind == KDS_KIND_FILE ? "file" : "directory", (unsigned long)size);
    /* The loop ends at the first status other than KDS_OK. Running out of entries is the normal
       end, and any other status makes the listing fail. */
    return status == KDS_NOT_FOUND;
}

static bool WriteListAndRead(wchar_t disk)
{
    static uint8_t written[25600], read[sizeof written];
    wchar_t root[] = L"?A:", file[] = L"?A:example.bin";
    /* Replaces the question marks, so drive E gives "EA:" and "EA:example.bin". This needs arrays,
       since a string literal must not be changed. */
    root[0] = file[0] = disk;
    /* The pattern repeats every 251 bytes and so does not line up with blocks of 256: byte 256
       holds 5, not 0. A block read back from the wrong place therefore differs in the comparison. */
    for (size_t i = 0; i < sizeof written; ++i)
        written[i] = (uint8_t)(i % 251);

    printf("Writing %ls", file);
    if (!Succeeded(kdsWriteEntry(file, written, sizeof written)) || !List(root))
        return false;
    printf("Reading %ls", file);
    return Succeeded(kdsReadEntry(file, read, 0, sizeof read)) && memcmp(read, written, sizeof read) == 0;
}

static bool Save(const char* path, const void* bytes, uint32_t size)
{
    FILE* file = fopen(path, "wb");
    if (file == NULL)
        return false;
    const bool whole = fwrite(bytes, 1, size, file) == size;
    /* The file is closed even after a short write. Closing also flushes what is still buffered, so
       its result counts as much as that of fwrite. */
    return fclose(file) == 0 && whole;
}

static bool SaveImage(const wchar_t* drive, const char* path)
{
    uint32_t size;
    /* Without a buffer the call only yields the size, which the allocation below needs. The second
       call fetches the bytes. */
    if (!kdsUpload(drive, NULL, &size))
        return false;
    printf("Uploading %lu bytes to %s", (unsigned long)size, path);
    void* image = malloc(size);
    const bool saved = image != NULL && kdsUpload(drive, image, NULL) && Save(path, image, size);
    free(image);
    puts(saved ? " ok" : " failed");
    return saved;
}

int main(void)
{
    const wchar_t drive[] = {FindMeter(), 0};
    if (drive[0] == 0 || !kdsOpen(drive)) {
        puts(drive[0] == 0 ? "No meter is connected." : "The meter does not open.");
        return EXIT_FAILURE;
    }
    kdsSetProgressCallback(ShowProgress);
    const bool stored = WriteListAndRead(drive[0]);
    kdsClose();
    /* The upload names the drive itself and runs after the meter is closed. It is skipped when the
       file was not stored and read back intact. */
    return stored && SaveImage(drive, "meter.img") ? EXIT_SUCCESS : EXIT_FAILURE;
}
