// Shared definitions of the sample project.
#define APP_NAME "Plexa sample"
#define VAT_RATE 0.17

#ifdef TOP
#define STORAGE "top"
#else
#define STORAGE "local"
#endif
