/* Stands for a shared copy of the compiler's runtime that some other DLL of
   the process brought in, under that copy's file name: it takes unwind
   tables offered to it and does nothing with them. */
void __register_frame_info(const void* begin, void* object) {
  (void)begin;
  (void)object;
}
void* __deregister_frame_info(const void* begin) {
  (void)begin;
  return 0;
}
