#include "ui/MyApp.h"

wxIMPLEMENT_APP(Nobrel::Sync::MyApp);
