/*
 * Runs the program: main passes its arguments to the global application object's InitInstance and
 * returns its result.
 */
#include "ui/veltmoor_app.h"

CVeltmoorApp theApp;

int main(int argc, char** argv) { return theApp.InitInstance(argc, argv); }
