// Which mutex guards which data, written where the data is declared, in a
// form clang's thread-safety analysis checks at compile time
// (-Wthread-safety, run by scripts/lint.sh): a member declared
// `GUARDED_BY(m)` may only be read or written while `m` is held, a function
// declared `REQUIRES(m)` only called while it is. Other compilers see no
// attribute at all.
//
// The analysis needs mutex types it knows: the engine's own (zelvo/sync.h)
// are declared with these attributes.
#pragma once

#if defined(__clang__)
#define ZELVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZELVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZELVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZELVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZELVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZELVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZELVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On the definition of a function the analysis cannot follow: one that takes
// or gives back a lock it does not own as a scope (a lock wrapper's body).
#define NO_THREAD_SAFETY_ANALYSIS ZELVO_THREAD_ANNOTATION(no_thread_safety_analysis)
