// One merge pass of the 64-bit key sort: every pair of adjacent sorted runs of `width` keys (the
// last run may be shorter) becomes one sorted run of 2 x width. Each work-item places one key by
// counting the keys of the other run that go before it: keys of the left run go before equal
// keys of the right run, so the merge is stable.
kernel void merge_uint64_pass(global const ulong* source, global ulong* destination, uint count,
                              uint width, uint descending) {
  const ulong i = get_global_id(0);
  if (i >= count) return;
  const ulong w = width;
  const ulong run = i / w;
  const ulong leftStart = (run & ~(ulong)1) * w;
  const ulong rightStart = leftStart + w;
  const ulong rightEnd = min(rightStart + w, (ulong)count);
  const ulong key = source[i];
  if (rightStart >= count) {
    destination[i] = key;
    return;
  }
  const bool isLeft = (run & 1) == 0;
  // The other run, and whether an equal key of it goes before this one.
  ulong lo = isLeft ? rightStart : leftStart;
  ulong hi = isLeft ? rightEnd : rightStart;
  const ulong base = lo;
  while (lo < hi) {
    const ulong mid = lo + (hi - lo) / 2;
    const ulong other = source[mid];
    bool before;
    if (descending != 0u) {
      before = isLeft ? other > key : other >= key;
    } else {
      before = isLeft ? other < key : other <= key;
    }
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const ulong rank = lo - base;
  const ulong own = i - (isLeft ? leftStart : rightStart);
  destination[leftStart + own + rank] = key;
}
