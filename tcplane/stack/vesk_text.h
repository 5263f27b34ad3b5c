// Small string helpers of the embedded stack.
#pragma once

#include <cstddef>

// vesk_find_text: the first occurrence of needle lying within the first n bytes of haystack;
// haystack itself for an empty needle; NULL otherwise. _nocase ignores ASCII letter case.
const char *vesk_find_text(const char *haystack, const char *needle, size_t n);
const char *vesk_find_text_nocase(const char *haystack, const char *needle, size_t n);
// vesk_text_equal_nocase(_n): 0 when equal ignoring ASCII letter case, else 1.
int vesk_text_equal_nocase(const char *a, const char *b);
int vesk_text_equal_nocase_n(const char *a, const char *b, size_t n);
// vesk_int_to_text: decimal text of `number` into buf, NUL-terminated; an empty string when the
// digits do not fit; nothing written for size 0.
void vesk_int_to_text(char *buf, size_t size, int number);
// vesk_bytes_differ: 0 when the n bytes are equal, else nonzero; takes the same time wherever they
// differ.
int vesk_bytes_differ(const void *a, const void *b, size_t n);
