// The desktop role linked into one executable with everything it uses, as
// the product was built before its roles moved into libraries: the
// yardstick for the desktop role's start-up in bench/engine_startup.py.
extern "C" int vellmora_desktop_main(int argc, char** argv);

int main(int argc, char** argv) { return vellmora_desktop_main(argc, argv); }
