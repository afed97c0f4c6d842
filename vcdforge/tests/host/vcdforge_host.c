/* A plain C host of the vcdforge library: loads it with dlopen, runs conversions and follows
 * their state cells from a thread of its own with atomic reads.
 *
 *   vcdforge_host LIB check SOURCE
 *   vcdforge_host LIB convert SOURCE OUTPUT NTSC KEEP [CANCEL_AT_STATE]
 *   vcdforge_host LIB remux SOURCE OUTPUT [CANCEL_AT_STATE]
 *   vcdforge_host LIB two SOURCE OUTPUT1 OUTPUT2        (two conversions at once)
 *
 * Prints "states: s1 s2 ..." (each value the poller saw, in order), "result: R", "final: S",
 * "frames: N", "fps: F", "previews: P" and, after a cancel, "cancel-ms: T" (from the cancel to the
 * return). Exit status 0 when the conversion reached 99. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vcdforge/vcdforge.h"

typedef int (*CheckFn)(const char*);
typedef uint32_t (*FrameNumberFn)(void);
typedef float (*FpsFn)(void);
typedef int (*ConvertFn)(const char*, const char*, unsigned char, unsigned char, uint32_t*, uint32_t*,
                         VcdforgePreview);
typedef int (*RemuxFn)(const char*, const char*, uint32_t*, uint32_t*);

static CheckFn check;
static FrameNumberFn frameNumber;
static FpsFn fps;
static ConvertFn convert;
static RemuxFn remux;

static int previews;

static void OnPreview(VcdforgeBitmapHeader* h, unsigned char* bits)
{
    if (h && bits && h->biWidth == 352 && (h->biHeight == 288 || h->biHeight == 240))
        __atomic_fetch_add(&previews, 1, __ATOMIC_RELAXED);
}

static double NowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

struct Run {
    const char* mode;
    const char* source;
    const char* output;
    unsigned char ntsc, keep;
    uint32_t cancelAt; /* 0: never */
    uint32_t state, progress;
    int done;
    uint32_t seen[64];
    int seenCount;
    double cancelTime;
    int result;
    int badProgress;
};

static void* Poll(void* arg)
{
    struct Run* r = (struct Run*)arg;
    uint32_t last = 0;
    while (!__atomic_load_n(&r->done, __ATOMIC_ACQUIRE)) {
        uint32_t s = __atomic_load_n(&r->state, __ATOMIC_ACQUIRE);
        uint32_t p = __atomic_load_n(&r->progress, __ATOMIC_ACQUIRE);
        if (p > 100)
            r->badProgress = 1;
        if (s != last && s != VCDFORGE_CANCEL) {
            if (r->seenCount < 64)
                r->seen[r->seenCount++] = s;
            last = s;
        }
        if (r->cancelAt && s == r->cancelAt && r->cancelTime == 0) {
            r->cancelTime = NowMs();
            __atomic_store_n(&r->state, VCDFORGE_CANCEL, __ATOMIC_RELEASE);
        }
        if (!r->cancelAt) {
            struct timespec t = {0, 200000};
            nanosleep(&t, NULL);
        }
    }
    return NULL;
}

static void* Work(void* arg)
{
    struct Run* r = (struct Run*)arg;
    pthread_t poller;
    pthread_create(&poller, NULL, Poll, r);
    if (strcmp(r->mode, "remux") == 0)
        r->result = remux(r->source, r->output, &r->state, &r->progress);
    else
        r->result = convert(r->source, r->output, r->ntsc, r->keep, &r->state, &r->progress, OnPreview);
    double end = NowMs();
    __atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
    pthread_join(poller, NULL);
    /* The last value the library wrote, in case the poller slept through it. */
    uint32_t s = __atomic_load_n(&r->state, __ATOMIC_ACQUIRE);
    if (s != VCDFORGE_CANCEL && (r->seenCount == 0 || r->seen[r->seenCount - 1] != s) && r->seenCount < 64)
        r->seen[r->seenCount++] = s;
    if (r->cancelTime != 0)
        r->cancelTime = end - r->cancelTime;
    return NULL;
}

static void Report(const char* tag, struct Run* r)
{
    printf("%sstates:", tag);
    for (int i = 0; i < r->seenCount; ++i)
        printf(" %u", r->seen[i]);
    printf("\n%sresult: %d\n%sfinal: %u\n%sprogress: %u\n", tag, r->result, tag, r->state, tag, r->progress);
    if (r->cancelAt)
        printf("%scancel-ms: %.0f\n", tag, r->cancelTime);
    if (r->badProgress)
        printf("%sprogress above 100\n", tag);
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s LIB MODE SOURCE ...\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    check = (CheckFn)dlsym(lib, "kv_mpgCheck");
    frameNumber = (FrameNumberFn)dlsym(lib, "kv_getMpgFrameNumber");
    fps = (FpsFn)dlsym(lib, "kv_getMpgFramePerSec");
    convert = (ConvertFn)dlsym(lib, "vcdforge");
    remux = (RemuxFn)dlsym(lib, "vcdforge2");
    if (!check || !frameNumber || !fps || !convert || !remux) {
        fprintf(stderr, "missing export\n");
        return 2;
    }
    const char* mode = argv[2];
    if (strcmp(mode, "check") == 0) {
        printf("check: %d\nframes: %u\n", check(argv[3]), frameNumber());
        return 0;
    }
    if (strcmp(mode, "two") == 0 && argc >= 6) {
        struct Run a, b;
        memset(&a, 0, sizeof a);
        memset(&b, 0, sizeof b);
        a.mode = b.mode = "convert";
        a.source = b.source = argv[3];
        a.output = argv[4];
        b.output = argv[5];
        pthread_t ta, tb;
        pthread_create(&ta, NULL, Work, &a);
        pthread_create(&tb, NULL, Work, &b);
        pthread_join(ta, NULL);
        pthread_join(tb, NULL);
        Report("a-", &a);
        Report("b-", &b);
        return a.state == 99 && b.state == 99 ? 0 : 1;
    }
    struct Run r;
    memset(&r, 0, sizeof r);
    r.mode = mode;
    r.source = argv[3];
    r.output = argc > 4 ? argv[4] : "";
    int next = 5;
    if (strcmp(mode, "convert") == 0) {
        r.ntsc = (unsigned char)(argc > 5 ? atoi(argv[5]) : 0);
        r.keep = (unsigned char)(argc > 6 ? atoi(argv[6]) : 0);
        next = 7;
    }
    r.cancelAt = argc > next ? (uint32_t)strtoul(argv[next], NULL, 10) : 0;
    Work(&r);
    Report("", &r);
    printf("frames: %u\nfps: %.3f\npreviews: %d\n", frameNumber(), fps(), previews);
    return r.state == 99 ? 0 : 1;
}
